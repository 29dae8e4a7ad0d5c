/*
 * Binding to port 0 lets the kernel choose a free loopback port, which is read back and released
 * at once.
 */
#pragma once
// A loopback port on which nothing listens: bound for a moment and released.

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TessavinBundle::Testing {

inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0)
        ::close(fd);
    // Throws instead of returning a port when socket, bind or getsockname failed.
    if (!bound)
        throw std::runtime_error("no free port");
    // Another process can take the port once it is released here.
    return ntohs(address.sin_port);
}

} // namespace TessavinBundle::Testing
