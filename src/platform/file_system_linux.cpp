// The Linux details of the file-system calls: status and birth time in one statx call, stat's own
// time fields.
#include "platform/file_system_detail.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace TessavinBundle::Platform {

bool StatusAt(int folderFd, const char* name, bool followLinks, struct stat& status, qint64& bornMsecs) {
    // statx alone brings what stat and the birth time took two calls for.
    struct statx extended {};
    if (::statx(folderFd, name, followLinks ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                &extended) != 0)
        return false;
    status = {};
    status.st_mode = extended.stx_mode;
    status.st_size = off_t(extended.stx_size);
    status.st_uid = extended.stx_uid;
    status.st_gid = extended.stx_gid;
    status.st_mtim.tv_sec = extended.stx_mtime.tv_sec;
    status.st_mtim.tv_nsec = extended.stx_mtime.tv_nsec;
    bornMsecs = (extended.stx_mask & STATX_BTIME)
                    ? qint64(extended.stx_btime.tv_sec) * 1000 + extended.stx_btime.tv_nsec / 1000000
                    : -1;
    return true;
}

qint64 ModificationMsecs(const struct stat& status) {
    return qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}

} // namespace TessavinBundle::Platform
