#pragma once
// Who listens on a loopback port: the host trusts an answer on the child's port only once it
// has seen that the listening socket is one of the child's own descriptors. A port is only a
// number; another local user can bind it the moment it is free.

#include <QString>
#include <QtGlobal>

#include "platform/child_process.h"

namespace TessavinBundle::Platform {

enum class PortListener {
    // Nothing listens on the port (yet).
    Nobody,
    // Every socket that accepts connections to 127.0.0.1 on the port belongs to the child or a
    // process it started.
    Child,
    // A socket of another process accepts them.
    Stranger,
    // The system does not tell (no process id, nothing to read): nothing is proven.
    Unknown,
};

struct ListenerProof {
    PortListener Listener = PortListener::Unknown;
    // The listening socket's identity (its inode on Linux), so that two proofs around one
    // answer can show it came from the same socket. 0 when there is none.
    quint64 Socket = 0;
};

// Finds who listens on 127.0.0.1:port (sockets bound to it, to 0.0.0.0, to :: and to
// ::ffff:127.0.0.1 all count) and whether that is child: its process, or one of its
// descendants. executable is the child's file, for systems that do not know its process id.
ListenerProof ProveListener(const ChildStart& child, const QString& executable, quint16 port);

} // namespace TessavinBundle::Platform
