#pragma once
// Listening sockets that the host opens on the loopback address before the child starts and
// hands to it, so that no other program can take the child's port between the draw and the
// child's start: the port is held from the moment it is drawn.

#include <QString>
#include <QtGlobal>

namespace TessavinBundle::Platform {

// A listening TCP socket on 127.0.0.1, closed on exec (only a deliberate hand-over passes it
// to a child) and closed when this object goes.
class ListeningSocket {
public:
    ListeningSocket() = default;
    ~ListeningSocket();
    ListeningSocket(ListeningSocket&& other) noexcept;
    ListeningSocket& operator=(ListeningSocket&& other) noexcept;
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // Binds 127.0.0.1:port and listens; an empty socket (IsOpen false) when the port cannot be
    // had. No SO_REUSEPORT: nobody may share the port with the child.
    static ListeningSocket Open(quint16 port);

    // Accepts every connection waiting on the socket and closes it at once with a reset, so
    // that its client sees a failed connection instead of waiting for an answer.
    void TurnAwayWaiting();

    bool IsOpen() const { return mDescriptor >= 0; }
    int Descriptor() const { return mDescriptor; }
    quint16 Port() const { return mPort; }
    void Close();

private:
    int mDescriptor = -1;
    quint16 mPort = 0;
};

} // namespace TessavinBundle::Platform
