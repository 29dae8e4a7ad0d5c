#pragma once
// What the shared POSIX file-system code asks of each OS's own file, and what its parts share.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

struct stat;

namespace TessavinBundle::Platform {

struct WalkedPath;

// The modification time stat reported, in milliseconds since the epoch.
qint64 ModificationMsecs(const struct stat& status);
// Status of the entry name inside the open folder folderFd (AT_FDCWD: name is a path), in one
// call where the system allows, with the item's birth time in milliseconds since the epoch, or
// -1 when the file system does not record it. False with errno set on failure.
bool StatusAt(int folderFd, const char* name, bool followLinks, struct stat& status, qint64& bornMsecs);
// The flags a folder on a walk is opened with beside O_DIRECTORY: only to look names up in it
// where the system has such a kind of descriptor, else for reading.
int FolderLookupFlags();

// Throws the IOError of errorNumber with the system's own text.
[[noreturn]] void FailWith(int errorNumber);
// The path as the system takes it; a NUL in it is refused with EINVAL.
QByteArray NativePath(const QString& path);
// Refuses an existing item that is no regular file, as a save does (EISDIR, EINVAL).
[[noreturn]] void FailNotRegular(unsigned mode);
// The regular file a walk ended at, opened with flags (O_NOFOLLOW and O_NONBLOCK added) without
// waiting on anything else: refused before the open when it is no regular file (opening some
// devices already does something), and checked again on what was opened. status receives it.
int OpenWalkedRegular(const WalkedPath& walked, int flags, struct stat& status);

} // namespace TessavinBundle::Platform
