#pragma once
// The file-system calls of the local file services, with the operating system's own error
// numbers and messages. Every failure is an IOError; a path holding a NUL character is refused
// with EINVAL, since the system would read only the text before it.

#include <functional>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace TessavinBundle::Platform {

// The names of a folder's entries in the order the system enumerates them, without "." and
// "..". Nothing is sorted or filtered.
QStringList FolderEntries(const QString& folder);

struct EntryStatus {
    bool IsFolder = false;
    // A regular file; an item that is neither this nor a folder is of another kind (a pipe, a
    // device, a socket, a link whose target is gone).
    bool IsRegular = false;
    quint64 Length = 0;
    // Milliseconds since the epoch. The birth time where the file system records it, else the
    // modification time.
    qint64 CreatedMsecs = 0;
    qint64 ModifiedMsecs = 0;
    // For the process's effective user.
    bool Readable = false;
    bool Writeable = false;
    // The owning account's name, or its number as text when it has no name.
    QString Owner;
    // The POSIX permission bits, set-id and sticky bits included.
    quint32 Permissions = 0;
};
// Describes the item a path names, links followed. A link whose target is gone describes the
// link itself, so that one dangling link does not spoil a whole folder's listing.
EntryStatus Status(const QString& path);

// What a path names, for a caller that asks before it reads or lists: Exists is false when
// nothing is there (no such item, or an item on the way that is no folder); otherwise Entry is
// Status() of the path and IsLink tells whether the path itself is a symbolic link. Any other
// failure to look (no permission on a folder on the way, ...) is an IOError.
struct PathStatus {
    bool Exists = false;
    bool IsLink = false;
    EntryStatus Entry;
};
PathStatus StatusOfPath(const QString& path);

// What changes whenever the item at path itself (a link is not followed) is written, replaced or
// has its kind or mode changed: its device, inode, kind and mode, size, and modification and
// status-change times, as bytes to compare. A status change cannot be set back by a program, so
// equal stamps mean the item was left as it was. Empty when the item cannot be looked at.
QByteArray ChangeStamp(const QString& path);

// Creates the folder at path and every missing folder on its way, each with the usual bits
// (0777 less the umask). A folder that is already there, or a link to one, is left as it is.
// An item of another kind fails with EEXIST where it stands at the path itself and with
// ENOTDIR where it stands on the way; a link whose target is gone fails with EEXIST.
void MakeFolders(const QString& path);

// A folder kept open while its entries are described, so that the system looks up only each
// entry's name instead of walking the folder's whole path again for every one.
class OpenFolder {
public:
    explicit OpenFolder(const QString& folder);
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // The entries' names as the system stores them (bytes, not decoded), as FolderEntries
    // gives them: in the system's order, without "." and "..".
    std::vector<QByteArray> EntryNames();
    // As Status() for the entry of this folder with that stored name.
    EntryStatus Status(const QByteArray& name) const;

private:
    int mFd;
};

// Reads a whole regular file as stored (links followed), handing it on in pieces. Anything else
// (a folder, a pipe, a terminal, a device, a socket) is refused without waiting on it. A file
// larger than limit is refused with EFBIG before anything is read; one that grows past limit
// while it is read stops with EFBIG. sizeHint receives the file's size before the first piece.
void ReadFile(const QString& path, qint64 limit, const std::function<void(qint64 sizeHint)>& sizeHint,
              const std::function<void(const char* bytes, qsizetype count)>& piece);

// Replaces the file at path with bytes, or creates it; the folder must exist. The bytes go to a
// new file beside the target first, which is synced and then renamed over the target, so the
// old content stays whole if anything fails. An existing file keeps its permission bits and
// its owner, less the set-user-id and set-group-id bits; a new one gets the usual bits (0666
// less the umask). A link is followed to the file it names, except one in a sticky folder that
// everyone may write which belongs neither to the effective user nor to the folder's owner:
// that one is refused with EACCES, as the system refuses it on a lookup. A file the user may not write is
// refused, as an in-place write would be, and so is a target that is no regular file (a pipe, a terminal, a
// device), without waiting on it. Where the replacement would change the file's owner (another user's file
// that this user may write) or cut a hard link, the file is written in place instead.
void ReplaceFile(const QString& path, std::string_view bytes);

} // namespace TessavinBundle::Platform
