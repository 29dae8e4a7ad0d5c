// The macOS details of the file-system calls: birth times and stat's own time fields.
#include "platform/file_system_detail.h"
#include "platform/path_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TessavinBundle::Platform {

bool StatusAt(int folderFd, const char* name, bool followLinks, struct stat& status, qint64& bornMsecs) {
    if (::fstatat(folderFd, name, &status, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    bornMsecs = qint64(status.st_birthtimespec.tv_sec) * 1000 + status.st_birthtimespec.tv_nsec / 1000000;
    return true;
}

qint64 ModificationMsecs(const struct stat& status) {
    return qint64(status.st_mtimespec.tv_sec) * 1000 + status.st_mtimespec.tv_nsec / 1000000;
}

int FolderLookupFlags() {
    // No descriptor only for lookups here: a folder on the way must be readable.
    return O_RDONLY;
}

unsigned FileUser() {
    return unsigned(::geteuid());
}

} // namespace TessavinBundle::Platform
