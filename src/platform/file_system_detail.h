#pragma once
// What the shared POSIX file-system code asks of each OS's own file.

#include <QByteArray>
#include <QtGlobal>

struct stat;

namespace TessavinBundle::Platform {

// When the item was created, in milliseconds since the epoch, or -1 when the file system does
// not record it.
qint64 BirthTimeMsecs(const QByteArray& nativePath, bool followLinks);
// The modification time stat reported, in milliseconds since the epoch.
qint64 ModificationMsecs(const struct stat& status);

} // namespace TessavinBundle::Platform
