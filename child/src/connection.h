#pragma once
// One accepted client connection, plain or TLS, over a non-blocking socket. While it waits
// for a request it is advanced step by step without blocking (the handshake, then the
// request's head), so that a client that sends slowly or not at all holds no thread. Once a
// whole head is buffered, a worker serves it through the httplib::Stream interface, whose
// waits are bounded by how much the client has sent and taken.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <httplib.h>
#include <openssl/ssl.h>

namespace TessavinBundleWeb {

class Connection : public httplib::Stream {
public:
    // A request's head larger than this is handed on unfinished, for the parser to refuse.
    static constexpr size_t HeadLimit = size_t(64) << 10;
    // The longest single wait for the client to send or take data while serving.
    static constexpr std::chrono::milliseconds WaitTimeout{5000};
    // While serving, the client may keep the server waiting this long, plus one second per
    // MinimumRate bytes it has sent and taken: a trickle of a few bytes cannot hold a worker.
    static constexpr std::chrono::milliseconds WaitAllowance{5000};
    static constexpr std::uint64_t MinimumRate = 64 << 10; // bytes per second

    // Takes over socket (made non-blocking) and, for TLS, ssl (set to accept).
    Connection(int socket, SSL* ssl);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class State {
        Waiting, // for the client; PollEvents() says for what
        Ready,   // a request's head is buffered (or as much as a head may be, or all the client sent)
        Closed,  // the client has gone, or the connection failed
    };
    // Moves the handshake and the reading of the next head on as far as possible now.
    State Advance();
    // What poll() should wait for while Advance() says Waiting.
    short PollEvents() const { return mWants; }
    bool HandshakeDone() const { return mHandshakeDone; }
    bool HasBufferedInput() const { return mInputStart < mInputEnd; }
    bool HasCompleteHead() const;
    // Whether the buffered head announces a body ("Content-Length" above 0, or a
    // "Transfer-Encoding"): serving it waits for the client.
    bool AnnouncesBody() const;

    // Starts the accounting of waits for the next request.
    void BeginRequest();
    // Requests still allowed on this connection, counted down by each one served.
    size_t RequestsLeft() const { return mRequestsLeft; }
    void SetRequestsLeft(size_t count) { mRequestsLeft = count; }
    void CountRequest() {
        if (mRequestsLeft > 0)
            --mRequestsLeft;
    }

    // From any thread: every wait and transfer fails from now on, so that its worker returns.
    void Abort();

    // httplib::Stream, for the worker that serves the request.
    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return mSocket; }

private:
    static constexpr ssize_t WouldBlock = -2;
    // One attempt without waiting: bytes moved, 0 at the end of the input, -1 on failure, or
    // WouldBlock with mWants set.
    ssize_t receiveNow(char* data, size_t size) const;
    ssize_t sendNow(const char* data, size_t size) const;
    // Waits for mWants, within both limits; false when the wait failed or ran out.
    bool waitForPeer() const;
    // Receives up to piece bytes more into the buffer.
    ssize_t fillInput(size_t piece) const;

    const int mSocket;
    SSL* const mSsl;
    bool mHandshakeDone;
    std::atomic<bool> mAborted = false;
    size_t mRequestsLeft = 0;
    // Received and not yet read: [mInputStart, mInputEnd) of mInput; mutable because httplib's
    // readiness checks are const.
    mutable std::string mInput;
    mutable size_t mInputStart = 0;
    mutable size_t mInputEnd = 0;
    mutable short mWants = 0;
    // Of the current request: bytes moved both ways, and time spent waiting for the client.
    mutable std::uint64_t mTransferred = 0;
    mutable std::chrono::steady_clock::duration mWaited{};
};

} // namespace TessavinBundleWeb
