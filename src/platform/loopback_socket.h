#pragma once
// The sockets of a server of the host's own on the loopback address, close-on-exec from the
// moment they exist: another thread of the host may start a program at any time, and no program
// it starts may inherit them. One .cpp per OS.

namespace TessavinBundle::Platform {

// A TCP socket listening on 127.0.0.1 at a port the system draws; -1 (errno set) on failure.
int ListenOnLoopback();

// The next connection to listener, blocking until there is one; -1 (errno set) on failure.
int AcceptConnection(int listener);

} // namespace TessavinBundle::Platform
