// macOS: the system keeps no table of sockets' owners that a user process may read; a
// connection's peer stays unknown and the caller's other checks guard it.
#include "platform/peer_user.h"

#include <unistd.h>

namespace TessavinBundle::Platform {

std::optional<uint> LoopbackPeerUser(quint16, quint16) {
    return std::nullopt;
}

uint ProcessUser() {
    return uint(::geteuid());
}

} // namespace TessavinBundle::Platform
