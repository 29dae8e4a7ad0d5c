#pragma once
// Tests run as root in CI, and root reads and writes everything. For the cases that need a
// "permission denied", the calling thread takes another user's identity for file access only
// (Linux's per-thread file-system user id; the capabilities that bypass file permissions are
// dropped with it), and gives it back at the end of the scope. Other threads are unaffected,
// so the web engine keeps running as it was. Does nothing when the process is no root.

#include <sys/fsuid.h>
#include <unistd.h>

namespace TessavinBundle::Testing {

class FilesystemUser {
public:
    // 65534 is "nobody" on Debian.
    explicit FilesystemUser(uid_t user = 65534, gid_t group = 65534) : mActive(::geteuid() == 0) {
        if (mActive) {
            ::setfsgid(group);
            ::setfsuid(user);
        }
    }
    ~FilesystemUser() {
        if (mActive) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
    }
    FilesystemUser(const FilesystemUser&) = delete;
    FilesystemUser& operator=(const FilesystemUser&) = delete;

private:
    bool mActive;
};

} // namespace TessavinBundle::Testing
