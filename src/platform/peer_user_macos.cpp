// macOS: the system keeps no table of sockets' owners that a user process may read; a
// connection's peer stays unknown and the caller's other checks guard it.
#include "platform/peer_user.h"

#include <unistd.h>

namespace TessavinBundle::Platform {

PeerOwner LoopbackPeerOwner(int) {
    return {PeerOwner::NotTold, 0};
}

PeerOwner LoopbackPeerOwnerFromTables(int) {
    return {PeerOwner::NotTold, 0};
}

uint ProcessUser() {
    return uint(::geteuid());
}

} // namespace TessavinBundle::Platform
