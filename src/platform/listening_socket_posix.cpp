#include "platform/listening_socket.h"

#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TessavinBundle::Platform {

ListeningSocket::~ListeningSocket() {
    Close();
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : mDescriptor(std::exchange(other.mDescriptor, -1)), mPort(std::exchange(other.mPort, 0)) {}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept {
    if (this != &other) {
        Close();
        mDescriptor = std::exchange(other.mDescriptor, -1);
        mPort = std::exchange(other.mPort, 0);
    }
    return *this;
}

void ListeningSocket::Close() {
    if (mDescriptor >= 0)
        ::close(mDescriptor);
    mDescriptor = -1;
    mPort = 0;
}

ListeningSocket ListeningSocket::Open(quint16 port) {
    ListeningSocket socket;
    // Close-on-exec from the start where the system can say so in one call: another thread of
    // the host may start a program at any moment.
    int type = SOCK_STREAM;
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;
#endif
    const int descriptor = ::socket(AF_INET, type, 0);
    if (descriptor < 0)
        return socket;
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    // SO_REUSEADDR only lets the port be bound again past connections in TIME_WAIT; it never
    // lets a second listener share it.
    const int yes = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(descriptor, SOMAXCONN) != 0) {
        ::close(descriptor);
        return socket;
    }
    socket.mDescriptor = descriptor;
    socket.mPort = port;
    return socket;
}

void ListeningSocket::TurnAwayWaiting() {
    if (mDescriptor < 0)
        return;
    ::fcntl(mDescriptor, F_SETFL, ::fcntl(mDescriptor, F_GETFL) | O_NONBLOCK);
    for (;;) {
        const int connection = ::accept(mDescriptor, nullptr, nullptr);
        if (connection < 0)
            return;
        // A zero linger closes with a reset rather than an orderly end.
        const linger reset{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(connection);
    }
}

} // namespace TessavinBundle::Platform
