/*
 * Turns a page's path text into a native path. PathMacros holds a table of brace-enclosed macro
 * names, which Define fills from the system's standard folders and the window's own folders.
 * ResolveLocalPath walks the text a segment at a time and replaces any segment that matches a name
 * by that folder. A macro that is known but has no folder throws UndefinedPathMacro. The table
 * starts empty, so Define must run before any lookup.
 */
#include "files/path_macros.h"
#include "platform/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "platform/file_system.h"

namespace TessavinBundle {

UndefinedPathMacro::UndefinedPathMacro(const QString& macro)
    : std::runtime_error(
          QStringLiteral("The path macro %1 names no folder on this system.").arg(macro).toStdString()),
      mMacro(macro) {}

// Entry i of this list is paired with values[i] in Define, so the two orders must match one for
// one.
const std::vector<QString>& PathMacros::Names() {
    static const std::vector<QString> names{
        QStringLiteral("{appdata}"),         QStringLiteral("{desktop}"),
        QStringLiteral("{documents}"),       QStringLiteral("{home}"),
        QStringLiteral("{library}"),         QStringLiteral("{preferences}"),
        QStringLiteral("{fonts}"),           QStringLiteral("{resources}"),
        QStringLiteral("{temporary}"),       QStringLiteral("{app}"),
        QStringLiteral("{appuser}"),         QStringLiteral("{appchild}"),
        QStringLiteral("{sharedappdata}"),   QStringLiteral("{shareddesktop}"),
        QStringLiteral("{shareddocuments}"), QStringLiteral("{sharedpreferences}"),
    };
    return names;
}

namespace {
// An empty path stays empty so that the macro counts as undefined; a relative one is made absolute
// against the working folder.
QString nativeFolder(const QString& path) {
    if (path.isEmpty())
        return {};
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}
} // namespace

void PathMacros::Define(const WindowFolders& window) {
    using Platform::StandardFolder;
    const auto system = [](StandardFolder folder) { return Platform::StandardFolderPath(folder); };
    const QString childFolder =
        window.ChildExecutable.isEmpty() ? QString() : QFileInfo(window.ChildExecutable).absolutePath();
    // {app} takes the application's own folder, {appuser} the window's data folder and {appchild}
    // the folder holding the child executable.
    const QString values[] = {
        system(StandardFolder::ApplicationData),
        system(StandardFolder::Desktop),
        system(StandardFolder::Documents),
        system(StandardFolder::Home),
        system(StandardFolder::Library),
        system(StandardFolder::Preferences),
        system(StandardFolder::Fonts),
        window.Resources,
        system(StandardFolder::Temporary),
        QCoreApplication::applicationDirPath(),
        window.Data,
        childFolder,
        system(StandardFolder::SharedApplicationData),
        system(StandardFolder::SharedDesktop),
        system(StandardFolder::SharedDocuments),
        system(StandardFolder::SharedPreferences),
    };
    const auto& names = Names();
    // Each Define replaces the whole table rather than adding to it.
    mEntries.clear();
    for (size_t i = 0; i < names.size(); ++i)
        mEntries.emplace_back(names[i], nativeFolder(values[i]));
}

std::optional<QString> PathMacros::Lookup(const QString& segment) const {
    // Cheap test first: almost every segment is an ordinary name.
    if (!segment.startsWith(QLatin1Char('{')) || !segment.endsWith(QLatin1Char('}')))
        return std::nullopt;
    // The comparison ignores case, so "{Desktop}" matches; an empty folder comes back as a null
    // QString, which ResolveLocalPath treats as undefined.
    for (const auto& [name, path] : mEntries)
        if (segment.compare(name, Qt::CaseInsensitive) == 0)
            return path.isEmpty() ? QString() : path;
    // A braced name that is not in the table is no macro and stays an ordinary name.
    return std::nullopt;
}

std::optional<QString> ResolveLocalPath(const QString& text, const PathMacros& macros) {
    // A text starting with '/' is returned as it stands: no macros are replaced and no "." or ".."
    // is removed.
    if (text.startsWith(QLatin1Char('/')))
        return text;
    std::optional<QString> current;
    for (const QString& segment : text.split(QLatin1Char('/'))) {
        // ".." is dropped rather than followed upward, so "{home}/../x" becomes the home folder
        // plus "/x"; "" and "./.." leave current empty and answer nullopt.
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            continue;
        QString name = segment;
        if (const auto macro = macros.Lookup(segment)) {
            if (macro->isNull())
                throw UndefinedPathMacro(segment);
            name = *macro;
        }
        if (!current) {
            // The first segment is made absolute, so "notes/a.txt" lands under the process's
            // working folder.
            current = QFileInfo(name).absoluteFilePath();
        } else {
            // A macro after the first segment brings its whole path text as the child's name.
            if (!current->endsWith(QLatin1Char('/')) && !name.startsWith(QLatin1Char('/')))
                current->append(QLatin1Char('/'));
            // Segments are joined with exactly one '/', so "{temporary}/a/b" gives the temporary
            // folder followed by "/a/b".
            current->append(name);
        }
    }
    return current;
}

} // namespace TessavinBundle
