#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/error.hpp>
#include <openssl/err.h>

namespace TessavinBundleWeb {

namespace http = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;

// What a TLS call that could not go on now waits for (POLLIN or POLLOUT); 0 when it failed.
short tlsWait(int error) {
    return error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
}

// A head is read in pieces of this size as it comes; the parser takes it once it is whole.
// A body is read in larger pieces and handed to the parser as it comes.
constexpr size_t HeadPiece = 16 << 10;
constexpr size_t BodyPiece = 256 << 10;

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
    newParser();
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
    for (;;) {
        if (parseBuffered())
            return State::Ready;
        const auto room = mInput.prepare(HeadPiece);
        const ssize_t received = receiveNow(static_cast<char*>(room.data()), room.size());
        if (received == WouldBlock)
            return State::Waiting;
        if (received <= 0) {
            if (mInput.size() == 0)
                return State::Closed;
            // What came is answered (as an unfinished request), not dropped without a word.
            mHeadError = http::error::partial_message;
            return State::Ready;
        }
        mInput.commit(size_t(received));
    }
}

bool Connection::parseBuffered() {
    for (;;) {
        if (mHeadError || mParser->is_header_done())
            return true;
        if (mInput.size() == 0)
            return false;
        boost::beast::error_code error;
        const size_t used = mParser->put(mInput.data(), error);
        mInput.consume(used);
        if (error == http::error::need_more)
            return false;
        if (error) {
            mHeadError = error;
            return true;
        }
        if (used == 0)
            return mParser->is_header_done();
    }
}

void Connection::newParser() {
    mParser.emplace();
    mParser->header_limit(HeadLimit);
    // A body's limit depends on what the request is; its handler sets it before reading it.
    // (Not boost::none: this Beast compares an announced length with it as an optional, and
    // every length is above none.)
    mParser->body_limit(std::numeric_limits<std::uint64_t>::max());
    mHeadError = {};
}

bool Connection::AnnouncesBody() const {
    return !mHeadError && mParser->is_header_done() && !mParser->is_done();
}

boost::beast::error_code Connection::ReadBody() {
    if (mHeadError)
        return mHeadError;
    // What http::read does, in larger pieces: a body of a hundred megabytes read 64 KiB at a
    // time takes thousands of calls to the system.
    mParser->eager(true);
    boost::beast::error_code error;
    while (!mParser->is_done()) {
        if (mInput.size() > 0) {
            mInput.consume(mParser->put(mInput.data(), error));
            if (error && error != http::error::need_more)
                return error;
            if (!error)
                continue;
        }
        const auto room = mInput.prepare(BodyPiece);
        const ssize_t received = Receive(static_cast<char*>(room.data()), room.size());
        if (received < 0)
            return boost::asio::error::connection_aborted;
        if (received == 0) {
            mParser->put_eof(error);
            return error ? error : http::error::partial_message;
        }
        mInput.commit(size_t(received));
    }
    return {};
}

bool Connection::NextRequest() {
    newParser();
    mTransferred = 0;
    mWaited = {};
    return parseBuffered();
}

void Connection::Abort() {
    mAborted = true;
    ::shutdown(mSocket, SHUT_RDWR);
}

ssize_t Connection::receiveNow(char* data, size_t size) {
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

ssize_t Connection::sendNow(const char* data, size_t size) {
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

bool Connection::waitForPeer() {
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

ssize_t Connection::Receive(char* data, size_t size) {
    for (;;) {
        const ssize_t received = receiveNow(data, size);
        if (received > 0) {
            acknowledgeAtOnce(mSocket);
            mTransferred += std::uint64_t(received);
            return received;
        }
        if (received != WouldBlock)
            return received;
        if (!waitForPeer())
            return -1;
    }
}

bool Connection::Send(const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t sent = sendNow(data + done, size - done);
        if (sent > 0) {
            done += size_t(sent);
            mTransferred += std::uint64_t(sent);
        } else if (sent != WouldBlock || !waitForPeer()) {
            return false;
        }
    }
    return true;
}

} // namespace TessavinBundleWeb
