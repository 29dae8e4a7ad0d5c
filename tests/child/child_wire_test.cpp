// How the child reads HTTP/1.1 off the wire: the size a head may have, bodies in chunks, a
// client that waits for "100 Continue", and requests that come together on one connection.
// Raw bytes on real sockets against the real child process.

#include <cstdio>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_client.h"

using namespace TessavinBundle::Testing;
using Json = nlohmann::json;

namespace {

// The status code of every answer in what came back, in order.
std::vector<std::string> statuses(const std::string& answers) {
    std::vector<std::string> codes;
    for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos;
         at = answers.find("HTTP/1.1 ", at + 1))
        codes.push_back(answers.substr(at + 9, 3));
    return codes;
}

std::string chunked(const std::string& body) {
    // In two chunks, so that the parser has to join them.
    const std::string first = body.substr(0, body.size() / 2);
    const std::string second = body.substr(first.size());
    const auto chunk = [](const std::string& data) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    };
    return chunk(first) + chunk(second) + "0\r\n\r\n";
}

std::string message(const std::string& name) {
    return Json{{"name", name}, {"data", {{"n", name}}}}.dump();
}

} // namespace

TEST_F(ChildServerTest, ReadsRequestsHoweverTheyComeOnTheWire) {
    const std::string post =
        "POST /tessavinbundle/wire HTTP/1.1\r\nHost: 127.0.0.1\r\nBundle-Auth: " + token() + "\r\n";
    const std::string withLength = [&] {
        const std::string body = message("after a head");
        return post + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    const std::string inner = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        {"a head of 60 KiB",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(60000, 'a') + "\r\n\r\n",
         {"200"}},
        {"a head above 64 KiB",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
         {"431"}},
        {"a path above 64 KiB", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", {"431"}},
        // The page folder's files only, whatever the path's slashes say.
        {"an absolute path after the slash", "GET //etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", {"404"}},
        {"an encoded slash", "GET /%2Fetc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", {"404"}},
        {"a head that ends unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", {"400"}},
        {"a message in chunks",
         post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(message("chunked")),
         {"200"}},
        {"system data in chunks above 64 KiB",
         post + "Bundle-Data: True\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(Json{{"a", std::string(size_t(70) << 10, 'x')}}.dump()),
         {"413"}},
        // Served one after the other on the connection, the second with its body.
        {"two requests in one write", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + withLength, {"200", "200"}},
        // A refusal closes the connection: the unread body is never taken for a request.
        {"a refused post with a request in its body",
         "POST /tessavinbundle/wire HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) +
             "\r\n\r\n" + inner,
         {"401"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statuses(RawExchange(child.Port(), c.bytes)), c.statuses) << c.what;

    EXPECT_EQ(MessageNames(ReadEvents(child.Port(), "/bundle/events/wire", 2)),
              (std::vector<std::string>{"chunked", "after a head"}));
}

TEST_F(ChildServerTest, AClientThatWaitsForContinueGetsItBeforeSendingItsBody) {
    const std::string body = message("continued");
    const int fd = ConnectLoopback(child.Port());
    ASSERT_GE(fd, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string head =
        "POST /tessavinbundle/cont HTTP/1.1\r\nHost: 127.0.0.1\r\nBundle-Auth: " + token() +
        "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Reads until an answer's head is in (or the connection ends or stays silent).
    std::string received;
    const auto readHead = [&] {
        char chunk[4096];
        ssize_t n;
        while (received.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
            received.append(chunk, size_t(n));
        const size_t end = received.find("\r\n\r\n");
        std::string answer = received.substr(0, end);
        received.erase(0, end == std::string::npos ? received.size() : end + 4);
        return answer;
    };
    EXPECT_EQ(readHead().substr(0, 12), "HTTP/1.1 100");
    ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    EXPECT_EQ(readHead().substr(0, 12), "HTTP/1.1 200");
    ::close(fd);
    EXPECT_EQ(MessageNames(ReadEvents(child.Port(), "/bundle/events/cont", 1)),
              std::vector<std::string>{"continued"});
}
