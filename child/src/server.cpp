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

// Copying and writing out a JSON value recurse once per level of nesting, so a body nested
// tens of thousands deep would overflow the stack. No message of the host comes near this.
constexpr int MaxJsonDepth = 1000;

// The body as JSON; discarded when it is not JSON or nests deeper than MaxJsonDepth.
Json parseBounded(const std::string& body) {
    bool tooDeep = false;
    // Values beyond the bound are not kept (the parser itself needs no stack per level).
    Json value = Json::parse(
        body,
        [&tooDeep](int depth, Json::parse_event_t event, Json&) {
            if (depth >= MaxJsonDepth &&
                (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start))
                tooDeep = true;
            return !tooDeep;
        },
        false);
    return tooDeep ? Json(Json::value_t::discarded) : value;
}

// The host's system data: a JSON object, stored and sent on as one line.
std::optional<std::string> systemDataLine(const std::string& body) {
    const Json data = parseBounded(body);
    if (data.is_discarded() || !data.is_object())
        return std::nullopt;
    return data.dump();
}

// Reads a message body without building a value: whether it is JSON within the depth bound,
// and whether it is already the line the page gets, {"name": text, "data": value} with just
// those keys in that order. The host writes its messages that way, and then the body can be
// sent on as it came; copying a file's content into a value and writing it out again was most
// of a large message's time here.
class MessageShape : public nlohmann::json_sax<Json> {
public:
    bool Canonical() const { return mKeys == 2 && mNameIsText; }

    bool null() override { return value(false); }
    bool boolean(bool) override { return value(false); }
    bool number_integer(number_integer_t) override { return value(false); }
    bool number_unsigned(number_unsigned_t) override { return value(false); }
    bool number_float(number_float_t, const string_t&) override { return value(false); }
    bool string(string_t&) override { return value(true); }
    bool binary(binary_t&) override { return value(false); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& key) override {
        if (mDepth == 1) {
            const char* const expected[] = {"name", "data"};
            if (mKeys < 2 && key == expected[mKeys])
                ++mKeys;
            else
                mOther = true;
            mAwaitingTopValue = true;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool Other() const { return mOther || !mTopIsObject; }

private:
    // A value at the top object's level ends the wait for it; the name's must be text.
    bool value(bool isText) {
        if (mDepth == 1 && mAwaitingTopValue) {
            mAwaitingTopValue = false;
            if (mKeys == 1 && !mOther)
                mNameIsText = isText;
        }
        return true;
    }
    bool open(bool isObject) {
        if (mDepth >= MaxJsonDepth)
            return false;
        if (mDepth == 0)
            mTopIsObject = isObject;
        else
            value(false);
        ++mDepth;
        return true;
    }
    bool close() {
        --mDepth;
        return true;
    }

    int mDepth = 0;
    int mKeys = 0;
    bool mOther = false;
    bool mTopIsObject = false;
    bool mNameIsText = false;
    bool mAwaitingTopValue = false;
};

// A message: {"name": text, "data": value}, sent on as one line with just those two keys.
// Takes the body over and lets it go once parsed: file contents make bodies large.
std::optional<std::string> messageLine(std::string body) {
    MessageShape shape;
    if (!Json::sax_parse(body, &shape))
        return std::nullopt;
    // A line break would end the event's data line early; anything else JSON allows the page
    // reads alike.
    if (!shape.Other() && shape.Canonical() && body.find_first_of("\r\n") == std::string::npos)
        return body;
    Json message = parseBounded(body);
    body = std::string();
    if (message.is_discarded() || !message.is_object())
        return std::nullopt;
    const auto name = message.find("name");
    const auto data = message.find("data");
    if (name == message.end() || !name->is_string() || data == message.end())
        return std::nullopt;
    Json line;
    line["name"] = std::move(*name);
    line["data"] = std::move(*data);
    message = Json();
    return line.dump();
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
        std::optional<std::string> line = systemDataLine(body);
        if (!line)
            return answer(response, 400, "system data must be a JSON object");
        mContext.Hub.PublishSystemData(sessionId, std::move(*line));
    } else {
        std::optional<std::string> line = messageLine(std::move(body));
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
