#include "server.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <nlohmann/json.hpp>

#include "message_body.h"
#include "platform/memory.h"

namespace TessavinBundleWeb {

using Json = nlohmann::ordered_json;

using Status = Exchange::Status;

namespace {

bool isTrue(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "true";
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The page folder's files by their extension; anything else is sent as bytes.
std::string_view contentTypeOf(const std::filesystem::path& file) {
    static const std::pair<std::string_view, std::string_view> Types[] = {
        {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
        {".map", "application/json"}, {".svg", "image/svg+xml"},     {".png", "image/png"},
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
        {".webp", "image/webp"},      {".ico", "image/x-icon"},      {".woff", "font/woff"},
        {".woff2", "font/woff2"},     {".ttf", "font/ttf"},          {".otf", "font/otf"},
        {".txt", "text/plain"},       {".wasm", "application/wasm"}, {".mp4", "video/mp4"},
        {".webm", "video/webm"},      {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
        {".pdf", "application/pdf"},  {".xml", "application/xml"},
    };
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const auto& [known, type] : Types)
        if (extension == known)
            return type;
    return "application/octet-stream";
}

// A path inside the page folder: no "..", "." or empty part (which would make the rest an
// absolute path that replaces the folder), no backslash or NUL.
bool isPagePath(std::string_view path) {
    if (!startsWith(path, "/") || path.find('\0') != std::string_view::npos ||
        path.find('\\') != std::string_view::npos)
        return false;
    path.remove_prefix(1);
    while (!path.empty()) {
        const size_t end = path.find('/');
        const std::string_view part = path.substr(0, end);
        if (part.empty() || part == ".." || part == ".")
            return false;
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    }
    return true;
}

// Why a head could not be read, answered before the connection closes.
std::pair<Status, std::string_view> headFault(const boost::beast::error_code& error) {
    namespace http = boost::beast::http;
    if (error == http::error::header_limit)
        return {Status::request_header_fields_too_large, "the request's head is larger than 64 KiB"};
    if (error == http::error::partial_message)
        return {Status::bad_request, "the request ended within its head"};
    return {Status::bad_request, "not a valid HTTP request"};
}

} // namespace

bool IsValidSessionId(const std::string& sessionId) {
    return sessionId.size() <= 128 && std::all_of(sessionId.begin(), sessionId.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
           });
}

namespace {

ConnectionManager::Limits connectionLimits() {
    ConnectionManager::Limits limits;
    limits.Idle = std::chrono::seconds(ChildServer::KeepAliveSeconds);
    limits.Workers = ChildServer::WorkerThreads;
    limits.BodyWorkers = ChildServer::BodyWorkerThreads;
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0)
        limits.Waiting = ConnectionManager::WaitingFor(
            descriptors.rlim_cur == RLIM_INFINITY ? SIZE_MAX : size_t(descriptors.rlim_cur));
    return limits;
}

} // namespace

ChildServer::ChildServer(const ServerContext& context, int port, const TlsIdentity* identity)
    : mContext(context), mPort(port), mSecure(identity != nullptr),
      mTls(identity ? identity->ServerContext() : nullptr), mGate(identity ? "https" : "http", port),
      mEvents(context.Hub, KeepAliveComment, MaxEventStreams),
      mConnections(connectionLimits(), [this](Connection& connection) { return serve(connection); }) {
    if (::pipe(mWakePipe) != 0)
        throw std::runtime_error("cannot make a pipe for the server");
    for (const int end : mWakePipe) {
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
    }
}

ChildServer::~ChildServer() {
    Stop();
    if (mListener >= 0)
        ::close(mListener);
    for (const int end : mWakePipe)
        ::close(end);
}

bool ChildServer::Bind() {
    if (mSecure && !mTls)
        return false;
    mListener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (mListener < 0)
        return false;
    ::fcntl(mListener, F_SETFD, FD_CLOEXEC);
    ::fcntl(mListener, F_SETFL, ::fcntl(mListener, F_GETFL) | O_NONBLOCK);
    // Without SO_REUSEPORT, with which a second process could bind a port that is in use and
    // silently take half of its connections. SO_REUSEADDR alone still lets a restarted child
    // take its port back from connections in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(mListener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(mPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The longest queue the system allows: connections that come faster than they are
    // accepted are otherwise dropped, and their clients try again only a second later (too late
    // for the host's one-second probe).
    return ::bind(mListener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(mListener, SOMAXCONN) == 0;
}

bool ChildServer::Adopt(int listener) {
    if (mSecure && !mTls)
        return false;
    mListener = listener;
    ::fcntl(mListener, F_SETFD, FD_CLOEXEC);
    return ::fcntl(mListener, F_SETFL, ::fcntl(mListener, F_GETFL) | O_NONBLOCK) == 0;
}

bool ChildServer::Run() {
    mRunning = true;
    bool clean = true;
    pollfd entries[2] = {{mListener, POLLIN, 0}, {mWakePipe[0], POLLIN, 0}};
    // Out of file descriptors, a connection stays queued: the next try waits this long, so
    // that the thread does not spin on it.
    constexpr int PauseMs = 100;
    int timeout = -1;
    while (!mStopping) {
        if (::poll(entries, 2, timeout) < 0 && errno != EINTR) {
            clean = false;
            break;
        }
        timeout = -1;
        while (!mStopping) {
            const int socket = ::accept(mListener, nullptr, nullptr);
            if (socket >= 0) {
                ::fcntl(socket, F_SETFD, FD_CLOEXEC);
                onAccepted(socket);
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                timeout = PauseMs;
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                clean = false;
            break;
        }
        if (!clean)
            break;
    }
    mRunning = false;
    return clean;
}

bool ChildServer::IsRunning() const {
    return mRunning;
}

void ChildServer::Stop() {
    mStopping = true;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(mWakePipe[1], &byte, 1);
    mConnections.Stop();
}

void ChildServer::onAccepted(int socket) {
    // Answers may go out in pieces (head, then a large body); with Nagle's algorithm the body
    // would wait for the client's delayed acknowledgement, some 40 ms per answer on a
    // kept-alive connection.
    const int yes = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    SSL* const ssl = mTls ? SSL_new(mTls.get()) : nullptr;
    if (mTls && !ssl) {
        ::close(socket);
        return;
    }
    auto connection = std::make_unique<Connection>(socket, ssl);
    connection->SetRequestsLeft(RequestsPerConnection);
    mConnections.Add(std::move(connection));
}

bool ChildServer::serve(Connection& connection) {
    for (;;) {
        const bool last = connection.RequestsLeft() <= 1;
        Exchange exchange(connection, last, int(KeepAliveSeconds));
        handle(exchange);
        connection.CountRequest();
        if (exchange.Closes() || mStopping)
            return false;
        // A next request that came with this one is served at once; otherwise the
        // connection waits for it without a worker, and one with a body goes to the workers
        // for those.
        if (!connection.NextRequest() || connection.AnnouncesBody())
            return true;
    }
}

void ChildServer::handle(Exchange& exchange) {
    if (const boost::beast::error_code error = exchange.Client().HeadError()) {
        const auto [status, text] = headFault(error);
        exchange.Refuse(status, text);
    } else {
        try {
            route(exchange);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tessavinbundleweb: request failed: %s\n", error.what());
        }
        if (!exchange.Answered())
            exchange.Refuse(Status::internal_server_error, "Internal Server Error");
    }
    if (mContext.Verbose) {
        // The path only: query strings and headers may carry tokens.
        std::fprintf(stderr, "tessavinbundleweb: %s %s %s -> %d\n", mSecure ? "https" : "http",
                     exchange.Method().empty() ? "-" : exchange.Method().c_str(), exchange.Path().c_str(),
                     exchange.StatusCode());
    }
}

void ChildServer::route(Exchange& exchange) {
    const std::string& path = exchange.Path();
    // One part of the path after prefix, or nullopt when the path is not prefix and one part.
    const auto part = [&](std::string_view prefix) -> std::optional<std::string> {
        if (!startsWith(path, prefix) || path.find('/', prefix.size()) != std::string::npos)
            return std::nullopt;
        return path.substr(prefix.size());
    };
    const bool get = exchange.Method() == "GET" || exchange.IsHead();
    if (exchange.Method() == "POST") {
        if (const auto sessionId = part("/tessavinbundle/"))
            return onMessagePost(exchange, *sessionId);
    } else if (get) {
        if (const auto sessionId = part("/bundle/events/"))
            return onEvents(exchange, *sessionId);
        if (const auto sessionId = part("/bundle/system/"))
            return onSystemData(exchange, *sessionId);
        if (path == "/bundle/token")
            return onToken(exchange);
        if (startsWith(path, "/bundle/message/")) {
            const size_t slash = path.find('/', 16);
            if (slash != std::string::npos && path.find('/', slash + 1) == std::string::npos)
                return onMessageFetch(exchange, path.substr(16, slash - 16), path.substr(slash + 1));
        }
        return onFile(exchange);
    }
    exchange.AnswerText(Status::not_found, "Not Found");
}

void ChildServer::onFile(Exchange& exchange) {
    std::string path = exchange.Path();
    if (!path.empty() && path.back() == '/')
        path += "index.html";
    if (isPagePath(path)) {
        const std::filesystem::path file = mContext.PageFolder / std::filesystem::path(path.substr(1));
        std::error_code error;
        // No-cache: an updated child must not be shown with the previous version's files.
        if (std::filesystem::is_regular_file(file, error) &&
            exchange.AnswerFile(file, contentTypeOf(file), {{"Cache-Control", "no-cache"}}))
            return;
    }
    exchange.AnswerText(Status::not_found, "Not Found");
}

void ChildServer::onMessagePost(Exchange& exchange, const std::string& sessionId) {
    // The checks come before the body is read, so that a request that will be refused costs
    // no memory; its connection closes, so that a body left unread is not taken for a next
    // request.
    if (!mContext.Auth.Accepts(exchange.Header("Bundle-Auth")))
        return exchange.Refuse(Status::unauthorized, "Bundle-Auth is missing or not a current code");
    if (!IsValidSessionId(sessionId))
        return exchange.Refuse(Status::bad_request, "invalid session id");
    if (startsWith(exchange.Header("Content-Type"), "multipart/form-data"))
        return exchange.Refuse(Status::bad_request, "expected a JSON body");
    const bool systemData = isTrue(exchange.Header("Bundle-Data"));
    const size_t limit = systemData ? MaxSystemDataSize : MaxBodySize;
    const std::string tooLarge = systemData
                                     ? "system data is larger than " + std::to_string(limit >> 10) + " KiB"
                                     : "the body is larger than " + std::to_string(limit >> 20) + " MiB";
    // Refused on its announced length at once, before any of it is read.
    Connection::Parser& parser = exchange.Parser();
    const std::uint64_t announced = parser.content_length().value_or(0);
    if (announced > limit)
        return exchange.Refuse(Status::payload_too_large, tooLarge);

    std::string& body = parser.get().body();
    // Room for the whole body at once, and for the check's padding: growing a body of a hundred
    // megabytes step by step would move it again and again. In large pages where the system
    // offers them: in pages of 4 KiB its page faults cost about as much as receiving it.
    body.reserve(size_t(announced) + BodyPadding);
    TessavinBundle::Platform::AdviseLargeBuffer(body.data(), body.capacity());
    // A chunked body has no announced length: the parser counts it against the limit.
    parser.body_limit(std::uint64_t(limit));
    if (boost::beast::iequals(exchange.Header("Expect"), "100-continue") &&
        !exchange.Client().HasBufferedInput() && !exchange.Continue())
        return exchange.Refuse(Status::bad_request, "incomplete body");
    if (const boost::beast::error_code error = exchange.Client().ReadBody()) {
        if (error == boost::beast::http::error::body_limit)
            return exchange.Refuse(Status::payload_too_large, tooLarge);
        return exchange.Refuse(Status::bad_request, "incomplete body");
    }

    if (systemData) {
        std::optional<std::string> line = SystemDataLine(body);
        if (!line)
            return exchange.AnswerText(Status::bad_request, "system data must be a JSON object");
        mContext.Hub.PublishSystemData(sessionId, std::move(*line));
    } else {
        std::optional<std::string> line = MessageLine(std::move(body));
        if (!line)
            return exchange.AnswerText(Status::bad_request,
                                       "expected a JSON object {\"name\": text, \"data\": value}");
        mContext.Hub.PublishMessage(sessionId, std::move(*line));
    }
    exchange.AnswerText(Status::ok, "OK");
}

bool ChildServer::admitPage(Exchange& exchange, const std::string* sessionId) {
    if (!mGate.Allows(exchange.Request())) {
        exchange.AnswerText(Status::forbidden, "Forbidden");
        return false;
    }
    if (sessionId && (sessionId->empty() || !IsValidSessionId(*sessionId))) {
        exchange.AnswerText(Status::bad_request, "invalid session id");
        return false;
    }
    return true;
}

void ChildServer::onEvents(Exchange& exchange, const std::string& sessionId) {
    if (!admitPage(exchange, &sessionId))
        return;
    EventStream::Request request;
    request.SessionId = sessionId;
    request.LastEventId = exchange.Header("Last-Event-ID");
    if (request.LastEventId.empty())
        request.LastEventId = exchange.Query("after");
    request.FetchesLarge = exchange.Query("large") == "fetch";
    if (!exchange.BeginStream("text/event-stream", {{"Cache-Control", "no-store"}}))
        return;
    mEvents.Serve(
        request, [&](std::initializer_list<std::string_view> pieces) { return exchange.WriteChunk(pieces); });
    exchange.EndStream();
}

void ChildServer::onSystemData(Exchange& exchange, const std::string& sessionId) {
    if (!admitPage(exchange, &sessionId))
        return;
    const std::optional<std::string> data = mContext.Hub.SystemData(sessionId);
    if (!data)
        return exchange.AnswerText(Status::not_found, "no system data for this session yet");
    exchange.Answer(Status::ok, "application/json", *data, {{"Cache-Control", "no-store"}});
}

void ChildServer::onMessageFetch(Exchange& exchange, const std::string& sessionId,
                                 const std::string& eventId) {
    if (!admitPage(exchange, &sessionId))
        return;
    // Only an event of the session named: the session id is what keeps one page's messages
    // from another, as on the event stream.
    const std::optional<std::uint64_t> id = mEvents.EventNumber(eventId);
    std::shared_ptr<const std::string> data = id ? mContext.Hub.Fetch(sessionId, *id) : nullptr;
    if (!data)
        return exchange.AnswerText(Status::not_found, "no such message in this session");
    // Sent from the shared text itself: a copy into the answer would hold a large message twice.
    exchange.AnswerShared(std::move(data), "application/json", {{"Cache-Control", "no-store"}});
}

void ChildServer::onToken(Exchange& exchange) {
    if (!admitPage(exchange, nullptr))
        return;
    const BundleAuth::Token token = mContext.Auth.Current();
    exchange.Answer(Status::ok, "application/json",
                    Json{{"token", token.Value}, {"validFor", token.ValidFor}}.dump(),
                    {{"Cache-Control", "no-store"}});
}

} // namespace TessavinBundleWeb
