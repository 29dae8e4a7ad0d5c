#pragma once
// One accepted client connection, plain or TLS, over a non-blocking socket. While it waits
// for a request it is advanced step by step without blocking (the handshake, then the
// request's head, fed to the HTTP parser as it comes), so that a client that sends slowly or
// not at all holds no thread. Once the head is parsed, a worker serves the request over the
// connection's blocking side, whose waits are bounded by how much the client has sent and
// taken.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/ssl.h>
#include <sys/types.h>

namespace TessavinBundleWeb {

class Connection {
public:
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    // A request's head (request line and headers) may be this long; a longer one is refused.
    static constexpr std::uint32_t HeadLimit = 64 << 10;
    // The longest single wait for the client to send or take data while serving.
    static constexpr std::chrono::milliseconds WaitTimeout{5000};
    // While serving, the client may keep the server waiting this long, plus one second per
    // MinimumRate bytes it has sent and taken: a trickle of a few bytes cannot hold a worker.
    static constexpr std::chrono::milliseconds WaitAllowance{5000};
    static constexpr std::uint64_t MinimumRate = 64 << 10; // bytes per second

    // Takes over socket (made non-blocking) and, for TLS, ssl (set to accept).
    Connection(int socket, SSL* ssl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    enum class State {
        Waiting, // for the client; PollEvents() says for what
        Ready,   // the request's head is parsed, or failed to parse (HeadError())
        Closed,  // the client has gone, or the connection failed
    };
    // Moves the handshake and the reading of the next head on as far as possible now.
    State Advance();
    // What poll() should wait for while Advance() says Waiting.
    short PollEvents() const { return mWants; }
    bool HandshakeDone() const { return mHandshakeDone; }
    // Whether bytes of a next request have come.
    bool HasBufferedInput() const { return mInput.size() > 0; }
    // Whether the parsed head announces a body: serving it waits for the client.
    bool AnnouncesBody() const;

    // The current request. Its head is in once Advance() said Ready, unless HeadError() says
    // why it could not be read.
    Parser& Request() { return *mParser; }
    boost::beast::error_code HeadError() const { return mHeadError; }
    // Reads the rest of the request (its body) within the limits of serving.
    boost::beast::error_code ReadBody();
    // Starts the next request on this connection: a new parser, fed what has come already, and
    // a fresh account of waits. True when its head is in (or failed) without waiting.
    bool NextRequest();

    // Requests still allowed on this connection, counted down by each one served.
    size_t RequestsLeft() const { return mRequestsLeft; }
    void SetRequestsLeft(size_t count) { mRequestsLeft = count; }
    void CountRequest() {
        if (mRequestsLeft > 0)
            --mRequestsLeft;
    }

    // From any thread: every wait and transfer fails from now on, so that its worker returns.
    void Abort();

    int Socket() const { return mSocket; }

    // The blocking side, for the worker that serves the request: reads (0 at the end of the
    // input, -1 on failure) and writes all of data (false on failure), each within the limits.
    ssize_t Receive(char* data, size_t size);
    bool Send(const char* data, size_t size);

    // The blocking side as a synchronous write stream, for Beast's and Asio's writes.
    class Stream {
    public:
        explicit Stream(Connection& connection) : mConnection(connection) {}

        template <class Buffers> size_t write_some(const Buffers& buffers, boost::beast::error_code& error) {
            error = {};
            const size_t total = boost::asio::buffer_size(buffers);
            // A head and a small body go out as one piece: one segment, one TLS record.
            if (total <= Gather && std::next(boost::asio::buffer_sequence_begin(buffers)) !=
                                       boost::asio::buffer_sequence_end(buffers)) {
                char gathered[Gather];
                boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers);
                if (!mConnection.Send(gathered, total))
                    error = boost::asio::error::connection_aborted;
                return error ? 0 : total;
            }
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                const boost::asio::const_buffer buffer = *it;
                if (!mConnection.Send(static_cast<const char*>(buffer.data()), buffer.size())) {
                    error = boost::asio::error::connection_aborted;
                    return 0;
                }
            }
            return total;
        }
        template <class Buffers> size_t write_some(const Buffers& buffers) {
            boost::beast::error_code error;
            const size_t count = write_some(buffers, error);
            if (error)
                throw boost::beast::system_error(error);
            return count;
        }

    private:
        static constexpr size_t Gather = 16 << 10;
        Connection& mConnection;
    };

private:
    static constexpr ssize_t WouldBlock = -2;
    // One attempt without waiting: bytes moved, 0 at the end of the input, -1 on failure, or
    // WouldBlock with mWants set.
    ssize_t receiveNow(char* data, size_t size);
    ssize_t sendNow(const char* data, size_t size);
    // Waits for mWants, within both limits; false when the wait failed or ran out.
    bool waitForPeer();
    // Feeds what has come to the parser; true when the head is parsed or failed.
    bool parseBuffered();
    void newParser();

    const int mSocket;
    SSL* const mSsl;
    bool mHandshakeDone;
    std::atomic<bool> mAborted = false;
    size_t mRequestsLeft = 0;
    // Received and not yet parsed; the parser takes a head only once the whole of it is here.
    boost::beast::flat_buffer mInput;
    std::optional<Parser> mParser;
    boost::beast::error_code mHeadError;
    short mWants = 0;
    // Of the current request: bytes moved both ways, and time spent waiting for the client.
    std::uint64_t mTransferred = 0;
    std::chrono::steady_clock::duration mWaited{};
};

} // namespace TessavinBundleWeb
