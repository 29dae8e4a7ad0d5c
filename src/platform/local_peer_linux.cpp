#include "platform/local_peer.h"

#include <sys/socket.h>
#include <unistd.h>

namespace TessavinBundle::Platform {

bool LocalPeerIsThisUser(qintptr socketDescriptor) {
    // The kernel records the peer's credentials as it connected; they cannot be forged.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return false;
    return credentials.uid == ::geteuid();
}

} // namespace TessavinBundle::Platform
