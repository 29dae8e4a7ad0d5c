/*
 * Reads the socket-activation variables, keeps each descriptor from 3 on only if it is a listening
 * stream socket, and names it from LISTEN_FDNAMES or after its number.
 */
#include "inherited_sockets.h"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TessavinBundleWeb {

namespace {
constexpr int FirstDescriptor = 3;

bool readNumber(const char* text, long& value) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    // Only a whole decimal number counts; "3x" or an empty value fails.
    return *end == '\0';
}

bool isListeningStream(int descriptor) {
    int type = 0;
    int listening = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
    size = sizeof listening;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}
} // namespace

std::map<std::string, int> TakeInheritedSockets() {
    std::map<std::string, int> sockets;
    long count = 0;
    long pid = 0;
    // A count outside 1 to 63 is taken as not meant for this process.
    const bool forUs = readNumber(std::getenv("LISTEN_FDS"), count) &&
                       readNumber(std::getenv("LISTEN_PID"), pid) && pid == long(::getpid()) && count > 0 &&
                       count < 64;
    const char* namesText = std::getenv("LISTEN_FDNAMES");
    const std::string names = namesText ? namesText : "";
    if (forUs) {
        size_t start = 0;
        for (long i = 0; i < count; ++i) {
            const size_t colon = names.find(':', start);
            // Names are taken in order, one per descriptor: for "plain:secure" and three
            // descriptors, the first two get those names, start then passes the end, and the third
            // gets an empty name and so the key "fd5".
            const std::string name =
                start <= names.size()
                    ? names.substr(start, colon == std::string::npos ? std::string::npos : colon - start)
                    : std::string();
            start = colon == std::string::npos ? names.size() + 1 : colon + 1;
            const int descriptor = FirstDescriptor + int(i);
            // A descriptor that is not a listening stream socket is left out and left open.
            if (!isListeningStream(descriptor))
                continue;
            ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
            sockets.emplace(name.empty() ? "fd" + std::to_string(descriptor) : name, descriptor);
        }
    }
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDNAMES");
    return sockets;
}

} // namespace TessavinBundleWeb
