#pragma once
// Path texts of the page, such as "{documents}/notes.txt", turned into native paths. A macro
// stands for a folder of this machine and counts only as a whole path segment.

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QString>

namespace TessavinBundle {

// A path names a macro whose folder this system or this window does not have.
class UndefinedPathMacro : public std::runtime_error {
public:
    explicit UndefinedPathMacro(const QString& macro);
    const QString& Macro() const { return mMacro; }

private:
    QString mMacro;
};

// What a window knows of its own folders.
struct WindowFolders {
    // The host's resources folder.
    QString Resources;
    // The bundle's data folder; empty until the settings database has been opened.
    QString Data;
    // The child's executable; empty when the host does not launch the child itself.
    QString ChildExecutable;
};

class PathMacros {
public:
    // Every macro name, braces included, in the order the table is filled.
    static const std::vector<QString>& Names();

    // Fills every entry again from the system's folders and the window's own. A folder that
    // cannot be had leaves its macro undefined; paths that do not use it still resolve.
    void Define(const WindowFolders& window);

    // The entry for a whole segment: nullopt when the segment is no macro name; a null text
    // inside when it is one whose folder is undefined. Names match without regard to case.
    std::optional<QString> Lookup(const QString& segment) const;
    const std::vector<std::pair<QString, QString>>& Entries() const { return mEntries; }

private:
    // Name and native path, in table order; an empty path for an undefined macro.
    std::vector<std::pair<QString, QString>> mEntries;
};

// Resolves a path text to an absolute native path, whether or not anything exists there.
// A text starting with "/" is taken as it stands. Otherwise the segments between "/" are
// walked: "." and ".." and empty segments are skipped (".." never climbs), a macro segment is
// replaced by its folder, the first remaining segment is a native path of its own (a relative
// one is taken from the working folder) and every later one a child of the path so far.
// nullopt when every segment was skipped. Throws UndefinedPathMacro.
std::optional<QString> ResolveLocalPath(const QString& text, const PathMacros& macros);

} // namespace TessavinBundle
