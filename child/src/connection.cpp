#include "connection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

namespace TessavinBundleWeb {

namespace {

using Clock = std::chrono::steady_clock;

// What a TLS call that could not go on now waits for (POLLIN or POLLOUT); 0 when it failed.
short tlsWait(int error) {
    return error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
}

// Reads are taken in pieces, so that the parser's byte-by-byte reads of a head and its 4 KiB
// reads of a body are served from memory. A body's pieces are larger: one of a hundred
// megabytes read 16 KiB at a time took thousands of calls to the system.
constexpr size_t HeadPiece = 16 << 10;
constexpr size_t ReadPiece = 256 << 10;

void addressOf(int socket, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (result != 0 || ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host,
                                     service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(service);
}

// Acknowledges what arrives at once instead of after the system's delay. A client that writes
// a request in pieces with Nagle's algorithm on (Qt's network stack does) holds back the last
// piece of a body until the pieces before it are acknowledged: some 40 ms per request for a
// body of a few megabytes. The system falls back to delaying, so this is asked for anew with
// every read of a body.
void acknowledgeAtOnce(int socket) {
#ifdef TCP_QUICKACK
    const int yes = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
#else
    (void)socket;
#endif
}

} // namespace

Connection::Connection(int socket, SSL* ssl) : mSocket(socket), mSsl(ssl), mHandshakeDone(ssl == nullptr) {
    ::fcntl(mSocket, F_SETFL, ::fcntl(mSocket, F_GETFL) | O_NONBLOCK);
    if (mSsl) {
        SSL_set_fd(mSsl, mSocket);
        SSL_set_accept_state(mSsl);
    }
    mWants = POLLIN;
}

Connection::~Connection() {
    if (mSsl) {
        // A closing notice where it can go at once; a client that has gone gets none.
        if (mHandshakeDone && !mAborted) {
            ERR_clear_error();
            SSL_shutdown(mSsl);
        }
        SSL_free(mSsl);
    }
    ERR_clear_error();
    ::close(mSocket);
}

Connection::State Connection::Advance() {
    if (!mHandshakeDone) {
        ERR_clear_error();
        const int result = SSL_do_handshake(mSsl);
        if (result != 1) {
            if (const short wait = tlsWait(SSL_get_error(mSsl, result))) {
                mWants = wait;
                return State::Waiting;
            }
            return State::Closed;
        }
        mHandshakeDone = true;
    }
    bool ended = false;
    while (!HasCompleteHead() && mInputEnd - mInputStart < HeadLimit) {
        const ssize_t received = fillInput(HeadPiece);
        if (received == WouldBlock)
            break;
        if (received <= 0) {
            ended = true;
            break;
        }
    }
    if (HasCompleteHead() || mInputEnd - mInputStart >= HeadLimit)
        return State::Ready;
    if (ended) // what came is handed on, so that an unfinished request is answered
        return HasBufferedInput() ? State::Ready : State::Closed;
    return State::Waiting;
}

bool Connection::HasCompleteHead() const {
    // The head ends with an empty line; the parser accepts nothing else as its end.
    static constexpr char End[] = "\r\n\r\n";
    const auto end = mInput.begin() + std::ptrdiff_t(mInputEnd);
    return std::search(mInput.begin() + std::ptrdiff_t(mInputStart), end, End, End + 4) != end;
}

bool Connection::AnnouncesBody() const {
    const auto startsWith = [](std::string_view line, std::string_view name) {
        return line.size() >= name.size() &&
               std::equal(name.begin(), name.end(), line.begin(),
                          [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    };
    std::string_view head(mInput.data() + mInputStart, mInputEnd - mInputStart);
    head = head.substr(0, head.find("\r\n\r\n"));
    while (!head.empty()) {
        const size_t lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
        if (startsWith(line, "transfer-encoding:"))
            return true;
        if (startsWith(line, "content-length:"))
            return line.find_first_not_of(" \t0", 15) != std::string_view::npos;
    }
    return false;
}

void Connection::BeginRequest() {
    mTransferred = 0;
    mWaited = {};
}

void Connection::Abort() {
    mAborted = true;
    ::shutdown(mSocket, SHUT_RDWR);
}

ssize_t Connection::receiveNow(char* data, size_t size) const {
    if (mAborted)
        return -1;
    if (mSsl) {
        ERR_clear_error();
        const int received = SSL_read(mSsl, data, int(std::min<size_t>(size, INT32_MAX)));
        if (received > 0)
            return received;
        const int error = SSL_get_error(mSsl, received);
        if (error == SSL_ERROR_ZERO_RETURN)
            return 0;
        mWants = tlsWait(error);
        return mWants ? WouldBlock : -1;
    }
    for (;;) {
        const ssize_t received = ::recv(mSocket, data, size, 0);
        if (received >= 0)
            return received;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            mWants = POLLIN;
            return WouldBlock;
        }
        return -1;
    }
}

ssize_t Connection::sendNow(const char* data, size_t size) const {
    if (mAborted)
        return -1;
    if (mSsl) {
        ERR_clear_error();
        // Retried with the same data after a WouldBlock, as OpenSSL requires.
        const int sent = SSL_write(mSsl, data, int(std::min<size_t>(size, INT32_MAX)));
        if (sent > 0)
            return sent;
        mWants = tlsWait(SSL_get_error(mSsl, sent));
        return mWants ? WouldBlock : -1;
    }
    for (;;) {
        // SIGPIPE is ignored by the process: a client that has gone costs a failed send.
        const ssize_t sent = ::send(mSocket, data, size, 0);
        if (sent >= 0)
            return sent;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            mWants = POLLOUT;
            return WouldBlock;
        }
        return -1;
    }
}

ssize_t Connection::fillInput(size_t piece) const {
    if (mInputStart == mInputEnd)
        mInputStart = mInputEnd = 0;
    // The buffer only grows: bytes past mInputEnd are room, filled by the next receive, not
    // cleared before it.
    if (mInput.size() < mInputEnd + piece)
        mInput.resize(mInputEnd + piece);
    const ssize_t received = receiveNow(mInput.data() + mInputEnd, piece);
    mInputEnd += size_t(std::max<ssize_t>(received, 0));
    return received;
}

bool Connection::waitForPeer() const {
    if (mAborted)
        return false;
    const auto allowance = WaitAllowance + std::chrono::milliseconds(mTransferred * 1000 / MinimumRate);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(allowance - mWaited);
    if (left.count() <= 0)
        return false;
    pollfd entry{mSocket, mWants, 0};
    const auto start = Clock::now();
    int ready;
    do
        ready = ::poll(&entry, 1, int(std::min(left, WaitTimeout).count()));
    while (ready < 0 && errno == EINTR && !mAborted);
    mWaited += Clock::now() - start;
    // A hang-up or error counts as ready: the next transfer tells which.
    return ready > 0 && !mAborted;
}

bool Connection::is_readable() const {
    if (HasBufferedInput() || (mSsl && SSL_pending(mSsl) > 0))
        return true;
    mWants = POLLIN;
    return waitForPeer();
}

bool Connection::is_writable() const {
    mWants = POLLOUT;
    return waitForPeer();
}

ssize_t Connection::read(char* ptr, size_t size) {
    for (;;) {
        if (HasBufferedInput()) {
            const size_t count = std::min(size, mInputEnd - mInputStart);
            std::memcpy(ptr, mInput.data() + mInputStart, count);
            mInputStart += count;
            return ssize_t(count);
        }
        // Large reads go straight to the caller; small ones through the buffer.
        const ssize_t received = size >= ReadPiece ? receiveNow(ptr, size) : fillInput(ReadPiece);
        if (received > 0) {
            acknowledgeAtOnce(mSocket);
            mTransferred += std::uint64_t(received);
            if (size >= ReadPiece)
                return received;
            continue;
        }
        if (received != WouldBlock)
            return received;
        if (!waitForPeer())
            return -1;
    }
}

ssize_t Connection::write(const char* ptr, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t sent = sendNow(ptr + done, size - done);
        if (sent > 0) {
            done += size_t(sent);
            mTransferred += std::uint64_t(sent);
        } else if (sent != WouldBlock || !waitForPeer()) {
            return -1;
        }
    }
    return ssize_t(size);
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
    addressOf(mSocket, true, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
    addressOf(mSocket, false, ip, port);
}

} // namespace TessavinBundleWeb
