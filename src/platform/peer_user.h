#pragma once
// Which local user holds the other end of a loopback TCP connection. One .cpp per OS.

#include <optional>

#include <QtGlobal>

namespace TessavinBundle::Platform {

// The user id owning the socket at peerPort that is connected to this process's localPort on a
// loopback address; nullopt where the system does not tell (then only the other checks of the
// caller guard the connection).
std::optional<uint> LoopbackPeerUser(quint16 peerPort, quint16 localPort);

// The user this process runs as (its effective user).
uint ProcessUser();

} // namespace TessavinBundle::Platform
