#include "platform/local_peer.h"

#include <sys/types.h>
#include <unistd.h>

namespace TessavinBundle::Platform {

bool LocalPeerIsThisUser(qintptr socketDescriptor) {
    // The peer's effective user as it connected, recorded by the kernel.
    uid_t user = 0;
    gid_t group = 0;
    if (::getpeereid(int(socketDescriptor), &user, &group) != 0)
        return false;
    return user == ::geteuid();
}

} // namespace TessavinBundle::Platform
