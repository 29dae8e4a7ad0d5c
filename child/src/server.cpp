#include "server.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "message_body.h"
#include "platform/memory.h"

namespace TessavinBundleWeb {

using Json = nlohmann::ordered_json;

namespace {

void answer(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text + "\n", "text/plain; charset=utf-8");
}

std::string reasonFor(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    default:
        return "Error " + std::to_string(status);
    }
}

bool isTrue(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "true";
}

std::uint64_t announcedLength(const httplib::Request& request) {
    const std::string text = request.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error == std::errc::result_out_of_range)
        return UINT64_MAX;
    return error == std::errc() && end == text.data() + text.size() ? length : 0;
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
      mTls(identity ? identity->ServerContext() : nullptr),
      mServer(std::make_unique<RequestServer>([this](socket_t socket) { onAccepted(socket); })),
      mGate(identity ? "https" : "http", port), mEvents(context.Hub, KeepAliveComment, MaxEventStreams),
      mConnections(connectionLimits(), [this](Connection& connection) { return serve(connection); }) {
    mServer->set_payload_max_length(MaxBodySize);
    // Named in each answer's "Keep-Alive" header; the connection manager keeps to them.
    mServer->set_keep_alive_timeout(KeepAliveSeconds);
    mServer->set_keep_alive_max_count(RequestsPerConnection);
    // The library's default adds SO_REUSEPORT, with which a second process could bind a port
    // that is in use and silently take half of its connections. SO_REUSEADDR alone still lets
    // a restarted child take its port back from connections in TIME_WAIT.
    mServer->set_socket_options([](socket_t socket) {
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    addRoutes();
}

void ChildServer::onAccepted(socket_t socket) {
    // Answers go out in pieces (head, then body); with Nagle's algorithm the body would wait
    // for the client's delayed acknowledgement, some 40 ms per answer on a kept-alive connection.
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
        connection.BeginRequest();
        const bool last = connection.RequestsLeft() <= 1;
        bool closes = false;
        const bool served = mServer->ServeOne(connection, last, closes);
        connection.CountRequest();
        if (!served || closes || last || mServer->IsStopped())
            return false;
        // A next request that came with this one is served at once; otherwise the
        // connection waits for it without a worker, and one with a body goes to the workers
        // for those.
        if (!connection.HasCompleteHead() || connection.AnnouncesBody())
            return true;
    }
}

void ChildServer::addRoutes() {
    httplib::Server& server = *mServer;
    // No-cache: an updated child must not be shown with the previous version's files.
    server.set_mount_point("/", mContext.PageFolder.string(), {{"Cache-Control", "no-cache"}});

    server.Post(R"(/tessavinbundle/([^/]*))",
                [this](const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& read) { onMessagePost(request, response, read); });
    server.Get(R"(/bundle/events/([^/]*))",
               [this](const httplib::Request& request, httplib::Response& response) {
                   onEvents(request, response);
               });
    server.Get(R"(/bundle/message/([^/]*)/([^/]*))",
               [this](const httplib::Request& request, httplib::Response& response) {
                   onMessageFetch(request, response);
               });
    server.Get(R"(/bundle/system/([^/]*))",
               [this](const httplib::Request& request, httplib::Response& response) {
                   onSystemData(request, response);
               });
    server.Get("/bundle/token", [this](const httplib::Request& request, httplib::Response& response) {
        onToken(request, response);
    });

    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty() || response.content_length_ > 0)
                return httplib::Server::HandlerResponse::Unhandled;
            answer(response, response.status, reasonFor(response.status));
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& exception) {
                what = exception.what();
            } catch (...) {
            }
            std::fprintf(stderr, "tessavinbundleweb: request failed: %s\n", what.c_str());
            answer(response, 500, "Internal Server Error");
        });
    if (mContext.Verbose) {
        const std::string scheme = mSecure ? "https" : "http";
        server.set_logger([scheme](const httplib::Request& request, const httplib::Response& response) {
            // The path only: query strings and headers may carry tokens.
            std::fprintf(stderr, "tessavinbundleweb: %s %s %s -> %d\n", scheme.c_str(),
                         request.method.c_str(), request.path.c_str(), response.status);
        });
    }
}

void ChildServer::onMessagePost(const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& read) {
    // The checks come before the body is read, so that a request that will be refused
    // costs no memory. A body left unread must not be taken for the next request.
    const auto refuse = [&](int status, const std::string& text) {
        response.set_header("Connection", "close");
        answer(response, status, text);
    };
    if (!mContext.Auth.Accepts(request.get_header_value("Bundle-Auth")))
        return refuse(401, "Bundle-Auth is missing or not a current code");
    const std::string sessionId = request.matches[1];
    if (!IsValidSessionId(sessionId))
        return refuse(400, "invalid session id");
    if (request.is_multipart_form_data())
        return refuse(400, "expected a JSON body");
    const bool systemData = isTrue(request.get_header_value("Bundle-Data"));
    const size_t limit = systemData ? MaxSystemDataSize : MaxBodySize;
    const std::string tooLarge = systemData
                                     ? "system data is larger than " + std::to_string(limit >> 10) + " KiB"
                                     : "the body is larger than " + std::to_string(limit >> 20) + " MiB";
    // Refused on its announced length at once; the library would first read and discard it.
    if (announcedLength(request) > limit)
        return refuse(413, tooLarge);

    std::string body;
    // Room for the whole body at once, and for the check's padding: growing a body of a hundred
    // megabytes step by step would move it again and again. In large pages where the system
    // offers them: in pages of 4 KiB its page faults cost about as much as receiving it.
    body.reserve(size_t(std::min<std::uint64_t>(announcedLength(request), limit)) + BodyPadding);
    TessavinBundle::Platform::AdviseLargeBuffer(body.data(), body.capacity());
    bool overLimit = false;
    const bool complete = read([&](const char* data, size_t length) {
        overLimit = length > limit - body.size();
        if (!overLimit)
            body.append(data, length);
        return !overLimit;
    });
    if (!complete) {
        if (overLimit || response.status == 413)
            return refuse(413, tooLarge);
        return refuse(400, "incomplete body");
    }

    if (systemData) {
        std::optional<std::string> line = SystemDataLine(body);
        if (!line)
            return answer(response, 400, "system data must be a JSON object");
        mContext.Hub.PublishSystemData(sessionId, std::move(*line));
    } else {
        std::optional<std::string> line = MessageLine(std::move(body));
        if (!line)
            return answer(response, 400, "expected a JSON object {\"name\": text, \"data\": value}");
        mContext.Hub.PublishMessage(sessionId, std::move(*line));
    }
    answer(response, 200, "OK");
}

bool ChildServer::admitPage(const httplib::Request& request, httplib::Response& response, bool needsSession) {
    if (!mGate.Allows(request)) {
        answer(response, 403, "Forbidden");
        return false;
    }
    if (needsSession) {
        const std::string sessionId = request.matches[1];
        if (sessionId.empty() || !IsValidSessionId(sessionId)) {
            answer(response, 400, "invalid session id");
            return false;
        }
    }
    return true;
}

void ChildServer::onEvents(const httplib::Request& request, httplib::Response& response) {
    if (admitPage(request, response, true))
        mEvents.Serve(request, response, request.matches[1]);
}

void ChildServer::onSystemData(const httplib::Request& request, httplib::Response& response) {
    if (!admitPage(request, response, true))
        return;
    const std::optional<std::string> data = mContext.Hub.SystemData(request.matches[1]);
    if (!data)
        return answer(response, 404, "no system data for this session yet");
    response.set_header("Cache-Control", "no-store");
    response.set_content(*data, "application/json");
}

void ChildServer::onMessageFetch(const httplib::Request& request, httplib::Response& response) {
    if (!admitPage(request, response, true))
        return;
    // Only an event of the session named: the session id is what keeps one page's messages
    // from another, as on the event stream.
    const std::optional<std::uint64_t> id = mEvents.EventNumber(request.matches[2]);
    std::shared_ptr<const std::string> data = id ? mContext.Hub.Fetch(request.matches[1], *id) : nullptr;
    if (!data)
        return answer(response, 404, "no such message in this session");
    response.set_header("Cache-Control", "no-store");
    // Sent from the shared text itself: a copy into the answer would hold a large message twice.
    response.set_content_provider(data->size(), "application/json",
                                  [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                      return sink.write(data->data() + offset, length);
                                  });
}

void ChildServer::onToken(const httplib::Request& request, httplib::Response& response) {
    if (!admitPage(request, response, false))
        return;
    const BundleAuth::Token token = mContext.Auth.Current();
    response.set_header("Cache-Control", "no-store");
    response.set_content(Json{{"token", token.Value}, {"validFor", token.ValidFor}}.dump(),
                         "application/json");
}

bool ChildServer::Bind() {
    return (!mSecure || mTls) && mServer->Listen("127.0.0.1", mPort);
}

bool ChildServer::Run() {
    return mServer->listen_after_bind();
}

bool ChildServer::IsRunning() const {
    return mServer->is_running();
}

void ChildServer::Stop() {
    mServer->stop();
    mConnections.Stop();
}

} // namespace TessavinBundleWeb
