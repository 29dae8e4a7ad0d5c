#pragma once
// What the shared POSIX file-system code asks of each OS's own file.

#include <QByteArray>
#include <QtGlobal>

struct stat;

namespace TessavinBundle::Platform {

// The modification time stat reported, in milliseconds since the epoch.
qint64 ModificationMsecs(const struct stat& status);
// Status of the entry name inside the open folder folderFd (AT_FDCWD: name is a path), in one
// call where the system allows, with the item's birth time in milliseconds since the epoch, or
// -1 when the file system does not record it. False with errno set on failure.
bool StatusAt(int folderFd, const char* name, bool followLinks, struct stat& status, qint64& bornMsecs);

} // namespace TessavinBundle::Platform
