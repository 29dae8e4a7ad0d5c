/*
 * macOS side of the platform layer. It reads the product version and build through sysctl and
 * names each standard folder from the home folder or a fixed system path. It reads a file's birth
 * time from stat, and starts or stops children by running the Shell helpers' command lines through
 * /bin/sh. Nothing is kept between calls, and each shell run blocks until its command ends or
 * times out.
 */
#include "platform/file_system.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QStringList>

#include <sys/stat.h>
#include <sys/sysctl.h>

namespace TessavinBundle::Platform {

namespace {
QString sysctlText(const char* name) {
    size_t size = 0;
    // The first call only asks for the size, which counts the terminating NUL. A failing or
    // unknown name gives an empty text.
    if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0)
        return {};
    QByteArray buffer(static_cast<qsizetype>(size), '\0');
    if (sysctlbyname(name, buffer.data(), &size, nullptr, 0) != 0)
        return {};
    // Reads up to the NUL, so the terminator in the buffer is not part of the text.
    return QString::fromUtf8(buffer.constData());
}
} // namespace

SystemVersion RunningSystemVersion() {
    SystemVersion version;
    // "14.2" splits into two parts, so value(2) is empty and patch becomes 0. All three become 0
    // when sysctl gives nothing.
    const QStringList parts = sysctlText("kern.osproductversion").split(QLatin1Char('.'));
    version.major = parts.value(0).toLongLong();
    version.minor = parts.value(1).toLongLong();
    version.patch = parts.value(2).toLongLong();
    version.build = sysctlText("kern.osversion");
    version.text = FormatVersionText(QStringLiteral("macOS"), version);
    return version;
}

qint64 PlatformCode() {
    return 0;
}

QString PlatformKey() {
    return QStringLiteral("macos");
}

QString ApplicationDataFolder() {
    // ~/Library/Application Support
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString ResourcesFolder() {
    // <bundle>.app/Contents/MacOS/<exe> -> <bundle>.app/Contents/Resources
    const QString dir = QCoreApplication::applicationDirPath();
    if (dir.isEmpty())
        return {};
    // The path keeps its "..", as in /X.app/Contents/MacOS/../Resources; it is not cleaned.
    return QDir(dir).filePath(QStringLiteral("../Resources"));
}

QString StandardFolderPath(StandardFolder folder) {
    // Read once for every case, including those that do not use it.
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    switch (folder) {
    case StandardFolder::ApplicationData:
        return ApplicationDataFolder();
    case StandardFolder::Desktop:
        return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    case StandardFolder::Documents:
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    case StandardFolder::Home:
        return home;
    case StandardFolder::Library:
        return home + QStringLiteral("/Library");
    case StandardFolder::Preferences:
        return home + QStringLiteral("/Library/Preferences");
    case StandardFolder::Fonts:
        return QStandardPaths::writableLocation(QStandardPaths::FontsLocation);
    case StandardFolder::Temporary:
        return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    case StandardFolder::SharedApplicationData:
        return QStringLiteral("/Library/Application Support");
    case StandardFolder::SharedDocuments:
        return QStringLiteral("/Users/Shared");
    case StandardFolder::SharedPreferences:
        return QStringLiteral("/Library/Preferences");
    case StandardFolder::SharedDesktop:
        // macOS has no desktop folder shared by all users.
        return {};
    }
    return {};
}

qint64 BirthTimeMsecs(const QByteArray& nativePath, bool followLinks) {
    struct stat status {};
    // lstat describes a link itself rather than its target.
    const int result =
        followLinks ? ::stat(nativePath.constData(), &status) : ::lstat(nativePath.constData(), &status);
    if (result != 0)
        return -1;
    // Whole seconds times 1000 plus the nanoseconds cut to milliseconds: 3 s and 999999999 ns give
    // 3999.
    return qint64(status.st_birthtimespec.tv_sec) * 1000 + status.st_birthtimespec.tv_nsec / 1000000;
}

} // namespace TessavinBundle::Platform

// Child processes: the command lines run through the standard shell.

#include <QProcess>

namespace TessavinBundle::Platform {

namespace {
// The shell gets this long to run a command line; "open" returns as soon as it has started
// the child, "kill" at once.
constexpr int ShellTimeoutMs = 10000000;

void runShell(const QString& command) {
    QProcess shell;
    shell.setProgram(QStringLiteral("/bin/sh"));
    shell.setArguments({QStringLiteral("-c"), command});
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.setStandardErrorFile(QProcess::nullDevice());
    shell.start();
    // Blocks the calling thread until the shell ends or the timeout passes. Output and errors are
    // discarded and the exit status is not looked at.
    shell.waitForFinished(ShellTimeoutMs);
}
} // namespace

ChildStart StartChild(const QString& executable, const QStringList& arguments) {
    runShell(Shell::OpenCommand(executable, arguments));
    // No process id and no error come back, even when the command line fails.
    return {};
}

bool ChildHasEnded(const ChildStart&) {
    // "open" hands the child to the system; whether it still runs is not known here.
    return false;
}

void StopChildren(const QString& executable) {
    // The command line from KillCommand runs through the same blocking shell call as the start.
    runShell(Shell::KillCommand(executable));
}

} // namespace TessavinBundle::Platform
