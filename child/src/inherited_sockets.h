#pragma once
// Listening sockets the host opened before this child started and handed over as the common
// socket-activation convention has them: descriptors from 3 on, LISTEN_FDS their count,
// LISTEN_PID the process they are meant for, LISTEN_FDNAMES their names joined by ':'
// ("plain", "secure"). With them the child's ports were never free for another program to take.

#include <map>
#include <string>

namespace TessavinBundleWeb {

// The handed sockets by name, each made close-on-exec, with the three variables removed from
// the environment so that no process this child starts takes them for its own. Empty when the
// variables are absent or meant for another process (LISTEN_PID differs).
std::map<std::string, int> TakeInheritedSockets();

} // namespace TessavinBundleWeb
