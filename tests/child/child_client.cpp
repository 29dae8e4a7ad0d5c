/*
 * Helpers that talk to a running child process the way its host and its page do. HexDigits writes
 * TOTP codes in the host's hex form, and ReadEvents parses a page's event stream through httplib.
 * ConnectLoopback, OpenEventStream, ReadUntilClosed and RawExchange work on raw sockets for
 * byte-level checks. ChildServerTest starts the child in SetUp, then builds the TOTP generator
 * from its bundle identifier and the plain and TLS clients that the post helpers use.
 */
#include "child_client.h"

#include <cerrno>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <QDateTime>

namespace TessavinBundle::Testing {

using Json = nlohmann::json;

// Example: "42" becomes "3432", because '4' is byte 0x34 and '2' is byte 0x32.
std::string HexDigits(const std::string& text) {
    std::string out;
    char pair[3];
    for (const unsigned char c : text) {
        // The buffer of 3 holds two hex digits plus the terminator. The unsigned char keeps bytes
        // above 0x7f from being sign-extended into longer output.
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

// Chunks can split lines, so text is buffered and only complete lines are parsed. A blank line
// ends an event, and several data lines are joined without separators. The 10 s read timeout ends
// a stream that stays silent.
std::vector<StreamEvent> ReadEvents(int port, const std::string& path, size_t count,
                                    httplib::Headers headers) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    std::vector<StreamEvent> events;
    StreamEvent current;
    std::string buffer;
    client.Get(path, headers, [&](const char* data, size_t length) {
        buffer.append(data, length);
        for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (line.empty()) {
                // Blocks with no data, such as the stream's retry line, are not counted as events.
                if (!current.Data.empty())
                    events.push_back(current);
                current = {};
                // Returning false from the receiver stops the download as soon as count events
                // have been collected.
                if (events.size() >= count)
                    return false;
            } else if (line.rfind("id: ", 0) == 0) {
                current.Id = line.substr(4);
            } else if (line.rfind("event: ", 0) == 0) {
                current.Type = line.substr(7);
            } else if (line.rfind("data: ", 0) == 0) {
                current.Data += line.substr(6);
            }
        }
        return true;
    });
    return events;
}

std::vector<std::string> MessageNames(const std::vector<StreamEvent>& events) {
    std::vector<std::string> names;
    for (const StreamEvent& event : events)
        names.push_back(Json::parse(event.Data).at("name").get<std::string>());
    return names;
}

int ConnectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is closed on a failed connect, so the caller only ever owns a connected
    // descriptor.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

int OpenEventStream(int port, const std::string& path) {
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return -1;
    // The 10 s receive timeout makes recv fail if the child stays silent, so the function returns
    // -1 instead of hanging. The timeout stays set on the returned socket.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string received;
    char chunk[4096];
    // The search covers the response headers too; everything up to and including the retry line is
    // discarded.
    while (received.find("retry: ") == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        received.append(chunk, size_t(n));
    }
    return fd;
}

bool ReadUntilClosed(int fd, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // A 1 s timeout lets the loop recheck the deadline. Data received is discarded, a 0 read means
    // an orderly close, and any error other than a timeout or interrupt, such as a reset, also
    // counts as closed.
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
    }
    return false;
}

std::string RawExchange(int port, const std::string& bytes, bool halfClose) {
    const int fd = ConnectLoopback(port);
    // A failed connection yields the same empty string as a server that answered nothing.
    if (fd < 0)
        return {};
    timeval timeout{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Shutting down the write side sends EOF, so a server waiting for the rest of the request sees
    // that the request has ended.
    if (halfClose)
        ::shutdown(fd, SHUT_WR);
    std::string answer;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        answer.append(chunk, size_t(n));
    ::close(fd);
    return answer;
}

void ChildServerTest::SetUp() {
    // A failed start stops the test here and prints the child's error output.
    ASSERT_TRUE(child.StartServing(ExtraArguments())) << child.ErrorOutput();
    totp = std::make_unique<TOTP>(QString::fromStdString(child.BundleIdentifier()));
    plain = std::make_unique<httplib::Client>("127.0.0.1", child.Port());
    secure = std::make_unique<httplib::SSLClient>("127.0.0.1", child.SecurePort());
    // Verification is off because the TLS client must accept the child's certificate, which is not
    // verified here.
    secure->enable_server_certificate_verification(false);
}

std::string ChildServerTest::token(qint64 offsetSeconds) const {
    // The code is generated for now plus the offset in seconds, then hex-encoded as its decimal
    // digits.
    const quint64 code = totp->Generate(QDateTime::currentDateTimeUtc().addSecs(offsetSeconds));
    return HexDigits(std::to_string(code));
}

int ChildServerTest::post(const std::string& sessionId, const std::string& body, httplib::Headers headers) {
    const auto answer =
        plain->Post(("/tessavinbundle/" + sessionId).c_str(), headers, body, "application/json");
    // A missing answer (no connection or a timeout) gives -1, which no HTTP status can equal.
    return answer ? answer->status : -1;
}

int ChildServerTest::postMessage(const std::string& sessionId, const std::string& name) {
    // Each message carries a fresh token and a body of {"name": name, "data": {"n": name}}.
    return post(sessionId, Json{{"name", name}, {"data", {{"n", name}}}}.dump(), {{"Bundle-Auth", token()}});
}

} // namespace TessavinBundle::Testing
