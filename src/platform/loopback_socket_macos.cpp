// macOS: no call makes a socket close-on-exec as it makes it; the flag follows at once, the
// narrowest window the system allows.
#include "platform/loopback_socket.h"

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TessavinBundle::Platform {

namespace {
// A negative descriptor passes through untouched with its errno, so this can wrap socket and
// accept directly. When setting the flag fails, the descriptor is closed and -1 returned with
// fcntl's errno.
int closedOnExec(int descriptor) {
    if (descriptor >= 0 && ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}
} // namespace

int ListenOnLoopback() {
    // A failure of either socket or the flag setting arrives here as -1.
    const int descriptor = closedOnExec(::socket(AF_INET, SOCK_STREAM, 0));
    if (descriptor < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(descriptor, SOMAXCONN) != 0) {
        // close may overwrite errno, so the bind or listen error is put back for the caller.
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

int AcceptConnection(int listener) {
    for (;;) {
        const int descriptor = ::accept(listener, nullptr, nullptr);
        // The accepted descriptor gets its close-on-exec flag at once; if that fails, it is closed
        // and -1 returned.
        if (descriptor >= 0)
            return closedOnExec(descriptor);
        // EINTR from a signal is retried; other errors return with errno intact.
        if (errno != EINTR)
            return -1;
    }
}

} // namespace TessavinBundle::Platform
