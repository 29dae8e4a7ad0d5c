#pragma once
// What the shared POSIX file-system code asks of each OS's own file.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

struct stat;

namespace TessavinBundle::Platform {

// The modification time stat reported, in milliseconds since the epoch.
qint64 ModificationMsecs(const struct stat& status);
// Status of the entry name inside the open folder folderFd (AT_FDCWD: name is a path), in one
// call where the system allows, with the item's birth time in milliseconds since the epoch, or
// -1 when the file system does not record it. False with errno set on failure.
bool StatusAt(int folderFd, const char* name, bool followLinks, struct stat& status, qint64& bornMsecs);

// The shared POSIX checks, for the piecewise reads and writes of file_stream.h.
// Throws the IOError of errorNumber with the system's own text.
[[noreturn]] void FailWith(int errorNumber);
// The path as the system takes it; a NUL in it is refused with EINVAL.
QByteArray NativePath(const QString& path);
// Opens a regular file without waiting on anything else; refuses a folder, a pipe, a device.
int OpenRegular(const QByteArray& path, int flags);
// The file a chain of links names, with the rule for links planted in sticky folders.
QByteArray FollowLinks(const QByteArray& path);
QByteArray FolderOf(const QByteArray& path);
// Refuses an existing item that is no regular file, as a save does (EISDIR, EINVAL).
[[noreturn]] void FailNotRegular(unsigned mode);

} // namespace TessavinBundle::Platform
