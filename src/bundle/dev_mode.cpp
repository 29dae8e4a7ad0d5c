/*
 * Turns a start's arguments into a development run. ChildFolderFrom finds the child folder that
 * "--dev" asks for. Prepare then checks that this folder holds the project's executable, renames
 * the project after its "-dev" data folder and drops its update address. It also links the data
 * folder's "application" to the child folder through linkChild, which leaves an existing link to
 * the same folder untouched on later starts.
 */
#include "bundle/dev_mode.h"

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "core/log.h"

namespace TessavinBundle::DevelopmentMode {

namespace {
namespace fs = std::filesystem;

const QString Option = QStringLiteral("--dev");

// Uses Qt's file-name encoding, so a non-ASCII path reaches std::filesystem as the same bytes
// QFile would use.
fs::path toPath(const QString& path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

// The "application" of the development data folder links to childFolder; a link that points
// elsewhere (another checkout) is replaced, anything else is left alone and refused.
void linkChild(const QString& dataFolder, const QString& childFolder) {
    // mkpath also succeeds for a folder that already exists, so only a real failure to create it
    // raises.
    if (!QDir().mkpath(dataFolder))
        throw BundleError(QStringLiteral("Development mode: cannot create the data folder ") + dataFolder);
    const QString link = QDir(dataFolder).filePath(QStringLiteral("application"));
    const QFileInfo existing(link);
    if (existing.isSymLink()) {
        // Prepare passes childFolder in canonical form, so a second start from the same folder
        // finds the link already right and returns here.
        if (existing.symLinkTarget() == childFolder)
            return;
        QFile::remove(link);
    } else if (existing.exists()) {
        throw BundleError(QStringLiteral("Development mode: %1 is not a link to the project's child folder; "
                                         "move it away and start again.")
                              .arg(link));
    }
    std::error_code error;
    // The error_code overload reports failure in error instead of throwing, so the failure is
    // raised as a BundleError carrying the system's message.
    fs::create_directory_symlink(toPath(childFolder), toPath(link), error);
    if (error)
        throw BundleError(QStringLiteral("Development mode: cannot link %1 to %2: %3")
                              .arg(link, childFolder, QString::fromLocal8Bit(error.message().c_str())));
}
} // namespace

// Each --dev option overwrites folder, so the last one wins. For example, "app --dev=a --dev=b"
// started in /work/proj gives /work/proj/b.
QString ChildFolderFrom(const QStringList& arguments, const QString& defaultFolder) {
    QString folder;
    // mid(1) skips the first item, the program's own name.
    for (const QString& argument : arguments.mid(1)) {
        // Items after "--" are files and links to open, never options.
        if (argument == QLatin1String("--"))
            break;
        if (argument == Option) {
            if (defaultFolder.isEmpty())
                throw BundleError(
                    QStringLiteral("--dev: this build does not know its project's child folder; "
                                   "name it with --dev=FOLDER."));
            folder = defaultFolder;
        } else if (argument.startsWith(Option + QLatin1Char('='))) {
            folder = argument.mid(Option.size() + 1);
            if (folder.isEmpty())
                throw BundleError(QStringLiteral("--dev=: name the child's folder, as in --dev=child"));
        }
    }
    // A relative folder is resolved against the working folder and cleaned of "." and "..". For
    // example, "--dev=../child" from /work/proj gives /work/child.
    return folder.isEmpty() ? QString() : QDir::cleanPath(QDir::current().absoluteFilePath(folder));
}

QString DataName(const QString& bundleId) {
    return bundleId + QStringLiteral("-dev");
}

Project Prepare(const Project& project, const QString& childFolder, const QString& applicationDataFolder) {
    // canonicalFilePath is empty for a folder that does not exist, and the test below refuses that
    // too.
    const QString folder = QFileInfo(childFolder).canonicalFilePath();
    const QFileInfo executable(QDir(folder).filePath(project.ExecutableName));
    if (folder.isEmpty() || project.ExecutableName.isEmpty() || !executable.isFile() ||
        !executable.isExecutable())
        throw BundleError(
            QStringLiteral("Development mode: %1 holds no executable child \"%2\". Start it with "
                           "--dev=FOLDER naming the folder that holds the child, its "
                           "application.json and www/.")
                .arg(childFolder, project.ExecutableName));
    Project development = project;
    // The identifier "app" becomes "app-dev", which is also the name of the data folder linked
    // below.
    development.BundleID = DataName(project.BundleID);
    // The project's own child is what runs: nothing is downloaded over it.
    development.UpdateURL.clear();
    // The link points at the canonical folder, so it does not depend on the working folder of a
    // later start.
    linkChild(QDir(applicationDataFolder).filePath(development.BundleID), folder);
    qCInfo(logBundle).noquote() << "Development run: the child runs from" << folder << "with its data in"
                                << QDir(applicationDataFolder).filePath(development.BundleID);
    return development;
}

} // namespace TessavinBundle::DevelopmentMode
