// Linux: the close-on-exec flag is given with the call that makes each descriptor.
#include "platform/loopback_socket.h"

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TessavinBundle::Platform {

int ListenOnLoopback() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system draw a free port at bind.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(descriptor, SOMAXCONN) != 0) {
        // close may overwrite errno, and callers read errno after -1, so the bind or listen error
        // is restored.
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

int AcceptConnection(int listener) {
    for (;;) {
        // accept4 sets close-on-exec as it makes the descriptor; a signal's EINTR is retried, and
        // any other failure returns -1 with errno as accept4 left it.
        const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (descriptor >= 0 || errno != EINTR)
            return descriptor;
    }
}

} // namespace TessavinBundle::Platform
