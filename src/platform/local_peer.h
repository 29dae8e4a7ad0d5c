#pragma once
// Who is at the other end of a local (Unix domain) socket. The single-instance socket lives in
// a folder only the user can enter; asking the peer's user as well keeps a socket reached some
// other way (a descriptor passed on, a folder opened up by mistake) closed to other users.

#include <QtGlobal>

namespace TessavinBundle::Platform {

// True when the process at the other end of the connected local socket runs as this process's
// effective user. False when the system cannot tell.
bool LocalPeerIsThisUser(qintptr socketDescriptor);

} // namespace TessavinBundle::Platform
