// The Linux details of the file-system calls: birth times through statx, stat's own time fields.
#include "platform/file_system_detail.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace TessavinBundle::Platform {

qint64 BirthTimeMsecs(const QByteArray& nativePath, bool followLinks) {
    struct statx status {};
    const int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(AT_FDCWD, nativePath.constData(), flags, STATX_BTIME, &status) != 0 ||
        !(status.stx_mask & STATX_BTIME))
        return -1;
    return qint64(status.stx_btime.tv_sec) * 1000 + status.stx_btime.tv_nsec / 1000000;
}

qint64 ModificationMsecs(const struct stat& status) {
    return qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}

} // namespace TessavinBundle::Platform
