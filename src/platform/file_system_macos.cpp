// The macOS details of the file-system calls: birth times and stat's own time fields.
#include "platform/file_system_detail.h"

#include <sys/stat.h>

namespace TessavinBundle::Platform {

qint64 BirthTimeMsecs(const QByteArray& nativePath, bool followLinks) {
    struct stat status {};
    const int result =
        followLinks ? ::stat(nativePath.constData(), &status) : ::lstat(nativePath.constData(), &status);
    if (result != 0)
        return -1;
    return qint64(status.st_birthtimespec.tv_sec) * 1000 + status.st_birthtimespec.tv_nsec / 1000000;
}

qint64 ModificationMsecs(const struct stat& status) {
    return qint64(status.st_mtimespec.tv_sec) * 1000 + status.st_mtimespec.tv_nsec / 1000000;
}

} // namespace TessavinBundle::Platform
