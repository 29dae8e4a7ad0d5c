#pragma once
// The one place a page's path text becomes a native path, for every service that takes one: the
// file services (list, read, save, make a folder, describe), the file channel (reads, tickets,
// saves) and the page's PDF. Macros are replaced by the window's and the system's folders, and a
// text the system would read otherwise than the page wrote it (a NUL) is refused. The path it
// gives is then only ever opened through Platform::WalkPath (platform/path_walk.h), which walks
// it a part at a time under the link rule and hands the caller descriptors: no service opens a
// page's path any other way. Safe to use from any thread.

#include <mutex>
#include <optional>

#include <QString>

#include "files/path_macros.h"

namespace TessavinBundle {

class PagePaths {
public:
    // A page's path text, resolved: the native path, or none with the reason it was refused
    // (empty when the text simply names nothing, such as "" or "./..").
    struct Resolved {
        std::optional<QString> Path;
        QString Refusal;
    };

    // The text of the refusal of a path that holds a NUL character.
    static const QString& NulInPath();

    // The window's folders behind its macros. A data folder seen for the first time keeps the
    // journal of in-place saves (Platform::StartSaveJournal): what saves of the previous run that
    // never finished left, there and in the folders the journal names, is undone and removed.
    void SetFolders(const WindowFolders& folders);
    WindowFolders Folders() const;

    Resolved Resolve(const QString& pathText) const;

private:
    mutable std::mutex mLock;
    WindowFolders mFolders;
    QString mCleanedData;
};

} // namespace TessavinBundle
