// The Linux details of the file-system calls: status and birth time in one statx call, stat's own
// time fields, folders opened only to look names up in them, the thread's file-system user.
#include "platform/file_system_detail.h"
#include "platform/path_walk.h"

#include <fcntl.h>
#include <sys/fsuid.h>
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

int FolderLookupFlags() {
    // Needs no right to read the folder, as the system's own lookup needs none.
    return O_PATH;
}

unsigned FileUser() {
    // An id that cannot be set changes nothing and answers the current one.
    return unsigned(::setfsuid(uid_t(-1)));
}

} // namespace TessavinBundle::Platform
