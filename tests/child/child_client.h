#pragma once
// Speaking to a running child as its host and its page do: the host's codes and POSTs, the
// page's event stream, and raw bytes on a fresh connection.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "child_runner.h"
#include "totp/totp.h"

namespace TessavinBundle::Testing {

// The host's way of writing a code: its decimal digits, each byte as two hex digits.
std::string HexDigits(const std::string& text);

struct StreamEvent {
    std::string Id;
    std::string Type;
    std::string Data;
};

// Reads a session's event stream until count events have come (or the stream ends or stays
// silent for longer than the read time-out).
std::vector<StreamEvent> ReadEvents(int port, const std::string& path, size_t count,
                                    httplib::Headers headers = {});
// The "name" of each event's message.
std::vector<std::string> MessageNames(const std::vector<StreamEvent>& events);

// Sends bytes on a fresh connection and returns whatever comes back before the server
// closes it or stays silent for three seconds. halfClose: signal the end of the request.
std::string RawExchange(int port, const std::string& bytes, bool halfClose = true);

// A connected loopback socket (-1 when the connection failed); the caller closes it.
int ConnectLoopback(int port);

// A page's event stream, opened on a raw socket and read until the child has begun it (its
// "retry:" line): -1 when it did not. The caller closes it.
int OpenEventStream(int port, const std::string& path);
// Reads the socket until the peer closes it; false when it stays open for longer than within.
bool ReadUntilClosed(int fd, std::chrono::seconds within = std::chrono::seconds(10));

// One running child per test, with clients for both of its servers.
class ChildServerTest : public ::testing::Test {
protected:
    explicit ChildServerTest(ChildKind kind = ChildKind::Demo) : child(kind) {}
    void SetUp() override;
    // Added to the ports on the child's command line.
    virtual std::vector<std::string> ExtraArguments() const { return {}; }

    // A token as the host writes it, for a moment offset from now.
    std::string token(qint64 offsetSeconds = 0) const;
    // The answer's status, -1 when there was none.
    int post(const std::string& sessionId, const std::string& body, httplib::Headers headers);
    int postMessage(const std::string& sessionId, const std::string& name);

    ChildRunner child;
    std::unique_ptr<TOTP> totp;
    std::unique_ptr<httplib::Client> plain;
    std::unique_ptr<httplib::SSLClient> secure;
};

} // namespace TessavinBundle::Testing
