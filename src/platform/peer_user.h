#pragma once
// Which local user holds the other end of a loopback TCP connection. One .cpp per OS.

#include <QtGlobal>

namespace TessavinBundle::Platform {

struct PeerOwner {
    enum Kinds {
        // User holds the socket at the other end.
        Found,
        // The system keeps such a table but no socket there, or more than one, is the other end
        // that is still open in a process: the connection's owner cannot be told.
        NotFound,
        // The system keeps no table of sockets' owners that this process may read; only the
        // caller's other checks guard the connection.
        NotTold,
    };
    Kinds Kind = NotTold;
    uint User = 0;
};

// The owner of the socket at the other end of the connected loopback TCP socket descriptor: the
// socket whose local address and port are this one's remote address and port and whose remote
// ones are this one's local ones, both ends compared whole (an IPv4-mapped IPv6 address counts as
// its IPv4 address). A port alone names nothing: another user may bind another loopback address
// with the same port.
PeerOwner LoopbackPeerOwner(int descriptor);

// The same answer from the system's whole tables of sockets, which LoopbackPeerOwner falls back
// to where the system cannot be asked for the one socket.
PeerOwner LoopbackPeerOwnerFromTables(int descriptor);

// The user this process runs as (its effective user).
uint ProcessUser();

} // namespace TessavinBundle::Platform
