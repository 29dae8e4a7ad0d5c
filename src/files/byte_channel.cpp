#include "files/byte_channel.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/site_origin.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "files/byte_range.h"
#include "files/page_paths.h"
#include "files/type_by_name.h"
#include "platform/file_stream.h"
#include "platform/loopback_socket.h"
#include "platform/peer_user.h"

namespace TessavinBundle {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A read is sent, and a save's piece taken, in pieces of this size: large enough that the
// system calls cost nothing beside the copy, small enough to stay in the caches.
constexpr size_t PieceBytes = size_t(1) << 20;
// How often the watchdog looks for connections whose wait has run out, while there are any.
constexpr auto WatchTick = std::chrono::seconds(1);
// Refused connections are logged at most once in this long.
constexpr auto RefusalLogInterval = std::chrono::seconds(1);
// How long a failed accept (no descriptors left) waits before the next, rather than spinning.
constexpr auto AcceptBackOff = std::chrono::milliseconds(100);
// A streamed save tells the page how far it has written after every this many bytes: the page's
// progress, and what it may send ahead of the disk.
constexpr qint64 StreamAckBytes = qint64(4) << 20;
// Tickets a page may hold at once; the oldest goes when another is asked for.
constexpr size_t MaxTickets = 256;
const QString NamesNothing = QStringLiteral("The path names no file.");

QString randomHex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(raw.data()),
                                         reinterpret_cast<quint32*>(raw.data() + raw.size()));
    return QString::fromLatin1(raw.toHex());
}

// Compares without stopping at the first difference, so that the time taken tells nothing.
bool sameSecret(std::string_view given, const std::string& secret) {
    if (given.size() != secret.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return difference == 0;
}

using Request = http::request<http::buffer_body>;

// A refusal or failure as the page sees it: an HTTP status and the file services' answer keys.
struct Failure {
    http::status Status;
    QString Message;
    std::optional<int> ErrorNumber;

    static Failure Of(const IOError& error) {
        const int number = error.ErrorNumber();
        const http::status status =
            number == ENOENT || number == ENOTDIR ? http::status::not_found
            : number == EACCES || number == EPERM ? http::status::forbidden
            : number == ENOSPC                    ? http::status::insufficient_storage
            : number == EISDIR || number == EINVAL || number == ELOOP || number == ENAMETOOLONG
                ? http::status::bad_request
                : http::status::internal_server_error;
        return {status, QString::fromUtf8(error.what()), number};
    }
};

// A save under way: the hidden file and what the page called it.
struct Save {
    std::unique_ptr<Platform::FileReplacement> File;
    QString PathText;
    QString NativePath;
    std::chrono::steady_clock::time_point Touched;
};

struct Ticket {
    QString NativePath;
};

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the watchdog knows of a connection: when the wait it is in must end, and whether it is
// over. A wait that runs out has its socket shut down, which ends the blocked read at once.
struct Watch {
    std::atomic<qint64> Deadline{0}; // steady milliseconds; 0 while it writes or works
    std::atomic<bool> Done{false};

    void Within(int seconds) { Deadline = steadyMs() + qint64(seconds) * 1000; }
    void Unlimited() { Deadline = 0; }
};

// A field of a channel message, read with its type: nothing when the key is missing or holds
// a value of another type.
std::optional<std::string> textField(const Json& message, const char* key) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// True only when the key holds the JSON value true.
bool isTrue(const Json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_boolean() && found->get<bool>();
}

// A count of bytes: a whole JSON number from 0 up that fits a qint64; nothing for anything else
// (a fraction, a text, a negative number).
std::optional<qint64> countField(const Json& message, const char* key) {
    const auto found = message.find(key);
    if (found == message.end())
        return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(value);
    }
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        return value < 0 ? std::nullopt : std::optional<qint64>(value);
    }
    return std::nullopt;
}

// A count of bytes in a field's text: decimal digits only, that fit a qint64.
std::optional<qint64> countText(std::string_view text) {
    qint64 value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

} // namespace

struct ByteChannel::Server {
    asio::io_context Context;
    int Listener = -1;
    quint16 Port = 0;
    std::string Secret;
    std::thread Accepting;
    std::thread Watchdog;
    std::atomic<bool> Stopping{false};

    // What the window's thread sets, read by the connections' threads.
    mutable std::mutex SettingsLock;
    QString SiteOrigin;
    // The one resolver of page paths; it guards its folders itself.
    PagePaths Paths;

    mutable std::mutex StateLock;
    std::map<std::string, Save> Saves; // saves between their pieces
    std::map<std::string, Ticket> Tickets;
    std::list<std::string> TicketOrder;

    struct Connection {
        std::shared_ptr<tcp::socket> Socket;
        // The other end's address: the connections of one are capped, so that one holding many
        // leaves room for the page's.
        std::string Peer;
        std::shared_ptr<Watch> Watched;
        std::thread Thread;
    };
    std::mutex ConnectionsLock;
    std::condition_variable WatchWake;
    std::list<Connection> Connections;

    Server();
    ~Server();
    void accept();
    // Whether a connection just accepted may be served; says why not in the log.
    bool admit(tcp::socket& socket, const std::string& peer);
    // Refusals reach the log at most once a RefusalLogInterval, with how many there were since:
    // a flood of connections makes no flood of lines. Only the accepting thread logs them.
    void logRefusal(const QString& why);
    std::optional<std::chrono::steady_clock::time_point> RefusalLogged;
    int RefusalsUnlogged = 0;
    void reapFinished();
    void watch();
    void serve(tcp::socket& socket, Watch& watched);

    // One request, its head read. False when the connection must close.
    bool handle(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                http::request_parser<http::buffer_body>& parser, Watch& watched);

    std::optional<QString> allowedOrigin(const Request& request) const;
    // The page's path text as a native path, or the file services' refusal.
    std::variant<QString, Failure> resolve(const QString& pathText) const;

    bool read(tcp::socket& socket, const Request& request, const QString& nativePath, const QString& origin,
              bool keepAlive);
    bool beginSave(tcp::socket& socket, const Request& request, const QString& pathText,
                   const QString& origin, bool keepAlive);
    // A save on a WebSocket: the page's bytes as binary messages, its opening and its commit as
    // text messages. Always ends the connection.
    bool streamSave(tcp::socket& socket, const Request& request, Watch& watched);
    // The hidden file of a save of the page's path text, with room for announced bytes (-1: not told).
    std::variant<Save, Failure> openSave(const QString& pathText, qint64 announced) const;
    bool savePiece(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                   http::request_parser<http::buffer_body>& parser, const std::string& id, qint64 at,
                   const QString& origin, Watch& watched);
    bool commitSave(tcp::socket& socket, const std::string& id, const QString& origin, bool keepAlive);
    void dropIdleSaves();
    // A save leaves the table while one request works on it, so that no other finds it meanwhile.
    std::optional<Save> takeSave(const std::string& id);
    void putSave(const std::string& id, Save save);
};

namespace {

void addCors(http::fields& fields, const QString& origin) {
    if (origin.isEmpty())
        return;
    fields.set(http::field::access_control_allow_origin, origin.toStdString());
    fields.set(http::field::vary, "Origin");
    fields.set(http::field::access_control_expose_headers,
               std::string("Content-Range, Content-Length, Accept-Ranges, ") + ByteChannel::ActualPathHeader);
}

// Writes an answer with a JSON body (or none for 204). False when writing failed.
bool answer(tcp::socket& socket, http::status status, const QString& origin, bool keepAlive,
            const std::optional<Json>& body = std::nullopt,
            const std::vector<std::pair<http::field, std::string>>& extra = {}) {
    http::response<http::string_body> response{status, 11};
    addCors(response.base(), origin);
    response.set(http::field::cache_control, "no-store");
    for (const auto& [field, value] : extra)
        response.set(field, value);
    if (body) {
        response.set(http::field::content_type, "application/json");
        response.body() = body->dump();
    }
    response.keep_alive(keepAlive);
    response.prepare_payload();
    boost::system::error_code error;
    http::write(socket, response, error);
    return !error && keepAlive;
}

// The file services' answer to a failure: result false, the path, errorNumber, errorMessage.
Json failureAnswer(const Failure& failure, const QString& pathText = {}) {
    Json body = Json::object();
    body["result"] = false;
    if (!pathText.isNull())
        body["path"] = pathText.toStdString();
    if (failure.ErrorNumber)
        body["errorNumber"] = *failure.ErrorNumber;
    body["errorMessage"] = failure.Message.toStdString();
    return body;
}

bool fail(tcp::socket& socket, const Failure& failure, const QString& origin, bool keepAlive,
          const QString& pathText = {}) {
    return answer(socket, failure.Status, origin, keepAlive, failureAnswer(failure, pathText));
}

std::optional<std::string_view> field(const Request& request, std::string_view name) {
    const auto found = request.find(boost::beast::string_view(name.data(), name.size()));
    if (found == request.end())
        return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

QString actualPathField(const QString& nativePath) {
    return QString::fromLatin1(QUrl::toPercentEncoding(nativePath, "/"));
}

} // namespace

ByteChannel::Server::Server() : Secret(randomHex(32).toStdString()) {
    Listener = Platform::ListenOnLoopback();
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (Listener < 0 || ::getsockname(Listener, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        const int error = errno;
        if (Listener >= 0)
            ::close(Listener);
        throw BundleError(QStringLiteral("The file channel could not listen on 127.0.0.1: %1")
                              .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    Port = ntohs(bound.sin_port);
    Accepting = std::thread([this] { accept(); });
    Watchdog = std::thread([this] { watch(); });
}

ByteChannel::Server::~Server() {
    Stopping = true;
    // Wakes the blocked accept; then the watchdog; then every connection's blocked read or write.
    ::shutdown(Listener, SHUT_RDWR);
    Accepting.join();
    ::close(Listener);
    {
        const std::lock_guard guard(ConnectionsLock);
        WatchWake.notify_all();
    }
    Watchdog.join();
    std::list<Connection> connections;
    {
        const std::lock_guard guard(ConnectionsLock);
        connections.swap(Connections);
    }
    for (auto& connection : connections)
        ::shutdown(connection.Socket->native_handle(), SHUT_RDWR);
    for (auto& connection : connections)
        connection.Thread.join();
    // Saves never committed leave no hidden file behind.
    Saves.clear();
}

void ByteChannel::Server::reapFinished() {
    const std::lock_guard guard(ConnectionsLock);
    for (auto it = Connections.begin(); it != Connections.end();) {
        if (it->Watched->Done) {
            it->Thread.join();
            it = Connections.erase(it);
        } else {
            ++it;
        }
    }
}

void ByteChannel::Server::watch() {
    std::unique_lock lock(ConnectionsLock);
    while (!Stopping) {
        const qint64 now = steadyMs();
        for (auto& connection : Connections) {
            qint64 deadline = connection.Watched->Deadline;
            if (deadline != 0 && deadline <= now &&
                connection.Watched->Deadline.compare_exchange_strong(deadline, 0)) {
                qCDebug(logFiles, "File channel: closed a connection of %s that kept it waiting",
                        connection.Peer.c_str());
                ::shutdown(connection.Socket->native_handle(), SHUT_RDWR);
            }
        }
        // Idle without connections: a new one wakes it.
        if (Connections.empty())
            WatchWake.wait(lock);
        else
            WatchWake.wait_for(lock, WatchTick);
    }
}

void ByteChannel::Server::logRefusal(const QString& why) {
    const auto now = std::chrono::steady_clock::now();
    if (RefusalLogged && now - *RefusalLogged < RefusalLogInterval) {
        ++RefusalsUnlogged;
        return;
    }
    if (RefusalsUnlogged > 0)
        qCWarning(logFiles, "File channel: refused a connection %s (and %d others since the last such line)",
                  qPrintable(why), RefusalsUnlogged);
    else
        qCWarning(logFiles, "File channel: refused a connection %s", qPrintable(why));
    RefusalLogged = now;
    RefusalsUnlogged = 0;
}

bool ByteChannel::Server::admit(tcp::socket& socket, const std::string& peer) {
    const QString from = QString::fromStdString(peer);
    // Another local user's program has no business here, secret or not; nor has one whose
    // socket the system's table does not show exactly once.
    const Platform::PeerOwner owner = Platform::LoopbackPeerOwner(int(socket.native_handle()));
    if (owner.Kind == Platform::PeerOwner::Found && owner.User != Platform::ProcessUser()) {
        logRefusal(QStringLiteral("of another user (%1) from %2").arg(owner.User).arg(from));
        return false;
    }
    if (owner.Kind == Platform::PeerOwner::NotFound) {
        logRefusal(QStringLiteral("from %1 whose user could not be told").arg(from));
        return false;
    }
    const std::lock_guard guard(ConnectionsLock);
    if (Connections.size() >= size_t(MaxConnections)) {
        logRefusal(QStringLiteral("from %1: %2 are open").arg(from).arg(MaxConnections));
        return false;
    }
    int fromPeer = 0;
    for (const auto& connection : Connections)
        fromPeer += connection.Peer == peer ? 1 : 0;
    if (fromPeer >= MaxConnectionsPerPeer) {
        logRefusal(QStringLiteral("from %1: it holds %2 already").arg(from).arg(fromPeer));
        return false;
    }
    return true;
}

void ByteChannel::Server::accept() {
    for (;;) {
        const int descriptor = Platform::AcceptConnection(Listener);
        if (Stopping) {
            if (descriptor >= 0)
                ::close(descriptor);
            return;
        }
        if (descriptor < 0) {
            const int error = errno;
            if (error == EINVAL || error == EBADF || error == ENOTSOCK)
                return;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                std::this_thread::sleep_for(AcceptBackOff);
            continue;
        }
        auto socket = std::make_shared<tcp::socket>(Context);
        boost::system::error_code error;
        socket->assign(tcp::v4(), descriptor, error);
        if (error) {
            ::close(descriptor);
            continue;
        }
        reapFinished();
        const auto remote = socket->remote_endpoint(error);
        if (error)
            continue;
        const std::string peer = remote.address().to_string();
        if (!admit(*socket, peer))
            continue;
        auto watched = std::make_shared<Watch>();
        // The connection's first wait, for its request head, counts from now.
        watched->Within(HeaderSeconds);
        std::thread thread([this, socket, watched] {
            serve(*socket, *watched);
            boost::system::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            watched->Unlimited();
            watched->Done = true;
        });
        const std::lock_guard guard(ConnectionsLock);
        Connections.push_back({socket, peer, watched, std::move(thread)});
        WatchWake.notify_all();
    }
}

void ByteChannel::Server::serve(tcp::socket& socket, Watch& watched) {
    boost::beast::flat_buffer buffer;
    while (!Stopping) {
        http::request_parser<http::buffer_body> parser;
        // No cap beyond the disk's: a piece of a save is as long as the page makes it.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.header_limit(16 * 1024);
        boost::system::error_code error;
        // A whole head within HeaderSeconds of the connection's start or of the last answer: a
        // connection that sends none holds no place.
        watched.Within(HeaderSeconds);
        http::read_header(socket, buffer, parser, error);
        watched.Unlimited();
        if (error) {
            qCDebug(logFiles, "File channel: a connection ended: %s", error.message().c_str());
            return;
        }
        try {
            if (!handle(socket, buffer, parser, watched))
                return;
        } catch (const std::exception& failure) {
            qCWarning(logFiles, "File channel: %s", failure.what());
            return;
        }
    }
}

std::optional<QString> ByteChannel::Server::allowedOrigin(const Request& request) const {
    const auto origin = field(request, "Origin");
    if (!origin)
        return std::nullopt;
    const std::lock_guard guard(SettingsLock);
    const QString given = QString::fromUtf8(origin->data(), qsizetype(origin->size()));
    if (SiteOrigin.isEmpty() || given.compare(SiteOrigin, Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return SiteOrigin;
}

std::variant<QString, Failure> ByteChannel::Server::resolve(const QString& pathText) const {
    const PagePaths::Resolved resolved = Paths.Resolve(pathText);
    if (resolved.Path)
        return *resolved.Path;
    return Failure{http::status::bad_request, resolved.Refusal.isEmpty() ? NamesNothing : resolved.Refusal,
                   std::nullopt};
}

bool ByteChannel::Server::handle(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                 http::request_parser<http::buffer_body>& parser, Watch& watched) {
    const Request& request = parser.get();
    const bool hasBody = !parser.is_done();
    // A refusal before the body is read closes the connection: the body is not worth reading.
    const bool keepAlive = request.keep_alive();
    const bool keepIfNoBody = keepAlive && !hasBody;

    const std::string target(request.target());
    const QUrl url(QString::fromStdString("http://127.0.0.1" + target));
    const QString route = url.path(QUrl::FullyDecoded);
    const QUrlQuery query(url);

    // A page of another site that reaches 127.0.0.1 through a name of its own (DNS rebinding)
    // still names that name as Host.
    const auto host = field(request, "Host");
    if (!host || *host != "127.0.0.1:" + std::to_string(Port))
        return fail(socket, {http::status::forbidden, QStringLiteral("Wrong host."), std::nullopt}, {},
                    false);

    const auto origin = allowedOrigin(request);
    const bool media = route.startsWith(QLatin1String("/media/")) && request.method() == http::verb::get;
    if (!origin) {
        // A media element sends no Origin; another site's page always does.
        if (!media || field(request, "Origin"))
            return fail(socket,
                        {http::status::forbidden, QStringLiteral("This page may not use the host's files."),
                         std::nullopt},
                        {}, false);
    }
    const QString allowed = origin.value_or(QString());

    if (request.method() == http::verb::options) {
        return answer(socket, http::status::no_content, allowed, keepIfNoBody, std::nullopt,
                      {{http::field::access_control_allow_methods, "GET, PUT, POST, DELETE"},
                       {http::field::access_control_allow_headers,
                        std::string("Range, Content-Type, ") + SecretHeader + ", " + SizeHeader},
                       {http::field::access_control_max_age, "600"}});
    }

    if (media) {
        const std::string id = route.mid(7).toStdString();
        std::optional<QString> path;
        {
            const std::lock_guard guard(StateLock);
            if (const auto found = Tickets.find(id); found != Tickets.end())
                path = found->second.NativePath;
        }
        if (!path)
            return fail(socket, {http::status::not_found, QStringLiteral("No such ticket."), std::nullopt},
                        allowed, keepIfNoBody);
        return read(socket, request, *path, allowed, keepIfNoBody);
    }

    // A WebSocket cannot carry a field of the page's: its secret comes in the opening message.
    if (route == QLatin1String("/save-stream")) {
        if (!websocket::is_upgrade(request))
            return fail(socket,
                        {http::status::bad_request, QStringLiteral("A streamed save comes as a WebSocket."),
                         std::nullopt},
                        allowed, false);
        return streamSave(socket, request, watched);
    }

    const auto secret = field(request, SecretHeader);
    if (!secret || !sameSecret(*secret, Secret))
        return fail(socket,
                    {http::status::unauthorized, QStringLiteral("The request lacks the launch's secret."),
                     std::nullopt},
                    allowed, false);

    dropIdleSaves();
    const QString pathText = query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
    const auto method = request.method();

    if (route == QLatin1String("/read") && method == http::verb::get) {
        auto resolved = resolve(pathText);
        if (auto* refusal = std::get_if<Failure>(&resolved))
            return fail(socket, *refusal, allowed, keepIfNoBody, pathText);
        return read(socket, request, std::get<QString>(resolved), allowed, keepIfNoBody);
    }
    if (route == QLatin1String("/save") && method == http::verb::post)
        return beginSave(socket, request, pathText, allowed, keepIfNoBody);
    if (route.startsWith(QLatin1String("/save/"))) {
        const QStringList parts = route.mid(6).split(QLatin1Char('/'));
        const std::string id = parts.value(0).toStdString();
        if (parts.size() == 1 && method == http::verb::put) {
            bool ok = false;
            const qint64 at = query.queryItemValue(QStringLiteral("at")).toLongLong(&ok);
            if (!ok)
                return fail(socket, {http::status::bad_request, QStringLiteral("No offset."), std::nullopt},
                            allowed, false);
            return savePiece(socket, buffer, parser, id, at, allowed, watched);
        }
        if (parts.size() == 2 && parts[1] == QLatin1String("commit") && method == http::verb::post)
            return commitSave(socket, id, allowed, keepIfNoBody);
        if (parts.size() == 1 && method == http::verb::delete_) {
            takeSave(id); // dropped here, outside the lock, with its hidden file
            return answer(socket, http::status::no_content, allowed, keepIfNoBody);
        }
    }
    if (route == QLatin1String("/ticket") && method == http::verb::post) {
        auto resolved = resolve(pathText);
        if (auto* refusal = std::get_if<Failure>(&resolved))
            return fail(socket, *refusal, allowed, keepIfNoBody, pathText);
        // Refused now as a read would be, so that the page learns of a wrong path at once.
        try {
            Platform::ReadableFile probe(std::get<QString>(resolved));
        } catch (const IOError& error) {
            return fail(socket, Failure::Of(error), allowed, keepIfNoBody, pathText);
        }
        const std::string id = randomHex(24).toStdString();
        {
            const std::lock_guard guard(StateLock);
            Tickets[id] = {std::get<QString>(resolved)};
            TicketOrder.push_back(id);
            while (TicketOrder.size() > MaxTickets) {
                Tickets.erase(TicketOrder.front());
                TicketOrder.pop_front();
            }
        }
        Json body = Json::object();
        body["path"] = pathText.toStdString();
        body["actualPath"] = std::get<QString>(resolved).toStdString();
        body["ticket"] = id;
        body["url"] = "http://127.0.0.1:" + std::to_string(Port) + "/media/" + id;
        return answer(socket, http::status::created, allowed, keepIfNoBody, body);
    }
    if (route.startsWith(QLatin1String("/ticket/")) && method == http::verb::delete_) {
        const std::string id = route.mid(8).toStdString();
        const std::lock_guard guard(StateLock);
        if (Tickets.erase(id) > 0)
            TicketOrder.remove(id);
        return answer(socket, http::status::no_content, allowed, keepIfNoBody);
    }
    return fail(socket, {http::status::not_found, QStringLiteral("No such service."), std::nullopt}, allowed,
                false);
}

bool ByteChannel::Server::read(tcp::socket& socket, const Request& request, const QString& nativePath,
                               const QString& origin, bool keepAlive) {
    std::optional<Platform::ReadableFile> file;
    try {
        file.emplace(nativePath);
    } catch (const IOError& error) {
        return fail(socket, Failure::Of(error), origin, keepAlive);
    }
    const qint64 size = file->Size();
    const ByteRange range = ByteRange::Of(field(request, "Range"), size);
    if (range.Is == ByteRange::Kind::Unsatisfiable) {
        Json body = Json::object();
        body["result"] = false;
        body["errorMessage"] = "The range starts past the end of the file.";
        return answer(socket, http::status::range_not_satisfiable, origin, keepAlive, body,
                      {{http::field::content_range, "bytes */" + std::to_string(size)}});
    }
    http::response<http::empty_body> head{
        range.Is == ByteRange::Kind::Part ? http::status::partial_content : http::status::ok, 11};
    addCors(head.base(), origin);
    head.set(http::field::content_type, TypeByName().Of(nativePath).toStdString());
    head.set(http::field::accept_ranges, "bytes");
    head.set(http::field::cache_control, "no-store");
    head.set(ActualPathHeader, actualPathField(nativePath).toStdString());
    if (range.Is == ByteRange::Kind::Part)
        head.set(http::field::content_range, "bytes " + std::to_string(range.First) + "-" +
                                                 std::to_string(range.Last) + "/" + std::to_string(size));
    const qint64 length = size == 0 ? 0 : range.Length();
    head.content_length(quint64(length));
    head.keep_alive(keepAlive);
    http::response_serializer<http::empty_body> serializer{head};
    boost::system::error_code error;
    http::write_header(socket, serializer, error);
    if (error)
        return false;

    std::vector<char> piece(PieceBytes);
    qint64 at = range.First;
    qint64 left = length;
    while (left > 0) {
        const qsizetype count =
            file->ReadAt(piece.data(), qsizetype(std::min<qint64>(left, qint64(piece.size()))), at);
        // The file shrank, or grew, since its length was promised: the answer is cut short,
        // which the page sees as a failed transfer, never as a complete one.
        if (count == 0 || file->CurrentSize() != size) {
            qCWarning(logFiles, "File channel: %s changed while it was read; the transfer is cut short",
                      qPrintable(nativePath));
            return false;
        }
        asio::write(socket, asio::buffer(piece.data(), size_t(count)), error);
        if (error)
            return false;
        at += count;
        left -= count;
    }
    return keepAlive;
}

std::variant<Save, Failure> ByteChannel::Server::openSave(const QString& pathText, qint64 announced) const {
    auto resolved = resolve(pathText);
    if (auto* refusal = std::get_if<Failure>(&resolved))
        return *refusal;
    Save save;
    save.PathText = pathText;
    save.NativePath = std::get<QString>(resolved);
    try {
        save.File = std::make_unique<Platform::FileReplacement>(save.NativePath);
        const QString target = save.File->Target();
        const QString folder = target.left(std::max<qsizetype>(target.lastIndexOf(QLatin1Char('/')), 1));
        if (announced > 0 && quint64(announced) > Platform::AvailableBytes(folder))
            throw IOError(ENOSPC, QString::fromLocal8Bit(std::strerror(ENOSPC)));
    } catch (const IOError& error) {
        return Failure::Of(error);
    }
    save.Touched = std::chrono::steady_clock::now();
    return save;
}

bool ByteChannel::Server::beginSave(tcp::socket& socket, const Request& request, const QString& pathText,
                                    const QString& origin, bool keepAlive) {
    qint64 announced = -1;
    if (const auto given = field(request, SizeHeader)) {
        const auto count = countText(*given);
        if (!count)
            return fail(socket,
                        {http::status::bad_request,
                         QStringLiteral("The save's size is not a number of bytes."), std::nullopt},
                        origin, false, pathText);
        announced = *count;
    }
    auto opened = openSave(pathText, announced);
    if (auto* refusal = std::get_if<Failure>(&opened))
        return fail(socket, *refusal, origin, keepAlive, pathText);
    Save& save = std::get<Save>(opened);
    const std::string id = randomHex(24).toStdString();
    Json body = Json::object();
    body["path"] = pathText.toStdString();
    body["actualPath"] = save.NativePath.toStdString();
    body["save"] = id;
    putSave(id, std::move(save));
    return answer(socket, http::status::created, origin, keepAlive, body);
}

bool ByteChannel::Server::savePiece(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                    http::request_parser<http::buffer_body>& parser, const std::string& id,
                                    qint64 at, const QString& origin, Watch& watched) {
    // Taken out while its piece comes in: a second piece at once, or a commit, finds none.
    std::optional<Save> save = takeSave(id);
    if (!save)
        return fail(socket, {http::status::not_found, QStringLiteral("No such save."), std::nullopt}, origin,
                    false);
    if (at != save->File->Written()) {
        putSave(id, std::move(*save));
        return fail(socket,
                    {http::status::conflict, QStringLiteral("The piece is not the next one."), std::nullopt},
                    origin, false);
    }
    const bool keepAlive = parser.get().keep_alive();
    QElapsedTimer clock;
    clock.start();
    std::vector<char> piece(PieceBytes);
    size_t filled = 0;
    try {
        while (!parser.is_done()) {
            parser.get().body().data = piece.data() + filled;
            parser.get().body().size = piece.size() - filled;
            boost::system::error_code error;
            // A save whose bytes stop coming for IdleSaveSeconds ends, as one between its pieces.
            watched.Within(IdleSaveSeconds);
            http::read_some(socket, buffer, parser, error);
            watched.Unlimited();
            if (error == http::error::need_buffer)
                error = {};
            // The page stopped sending (a cancelled save): the save ends and its hidden file goes.
            if (error)
                return false;
            filled = piece.size() - parser.get().body().size;
            if (filled == piece.size() || (parser.is_done() && filled > 0)) {
                save->File->Write(piece.data(), qsizetype(filled));
                filled = 0;
            }
        }
    } catch (const IOError& error) {
        return fail(socket, Failure::Of(error), origin, false, save->PathText);
    }
    save->Touched = std::chrono::steady_clock::now();
    qCDebug(logFiles, "File channel: took a piece of a save, %lld bytes in all, in %lld ms",
            static_cast<long long>(save->File->Written()), static_cast<long long>(clock.elapsed()));
    Json body = Json::object();
    body["written"] = save->File->Written();
    putSave(id, std::move(*save));
    return answer(socket, http::status::ok, origin, keepAlive, body);
}

bool ByteChannel::Server::streamSave(tcp::socket& socket, const Request& request, Watch& watched) {
    websocket::stream<tcp::socket&> ws(socket);
    // The page's messages are as long as it makes them; only the text ones are capped, below.
    ws.read_message_max(0);
    boost::system::error_code error;
    ws.accept(request, error);
    if (error) {
        qCDebug(logFiles, "File channel: a streamed save's handshake failed: %s", error.message().c_str());
        return false;
    }
    const auto send = [&](const Json& message) {
        const std::string text = message.dump();
        ws.text(true);
        ws.write(asio::buffer(text), error);
        return !error;
    };
    const auto finish = [&](const Json& message) {
        send(message);
        // The page's side of the close is waited for only briefly.
        watched.Within(HeaderSeconds);
        boost::system::error_code ignored;
        ws.close(websocket::close_code::normal, ignored);
        return false;
    };
    // A refusal as a streamed save tells it: the file services' keys and the HTTP status that the
    // same refusal has on the channel's other routes.
    const auto refuse = [&](const Failure& failure, const QString& pathText = {}) {
        Json message = failureAnswer(failure, pathText);
        message["status"] = static_cast<int>(failure.Status);
        return finish(message);
    };
    std::vector<char> piece(PieceBytes);
    // The rest of a text message whose start is in piece: a small JSON object, or nothing.
    const auto textMessage = [&](size_t first) -> std::optional<Json> {
        std::string text(piece.data(), first);
        while (!ws.is_message_done()) {
            watched.Within(IdleSaveSeconds);
            const size_t count = ws.read_some(asio::buffer(piece), error);
            if (error || text.size() + count > 64 * 1024)
                return std::nullopt;
            text.append(piece.data(), count);
        }
        Json message = Json::parse(text, nullptr, false);
        if (!message.is_object())
            return std::nullopt;
        return message;
    };

    // The opening: {"secret", "path", "size"?}; the page learns at once whether the save can be.
    // It comes as the socket opens, as a request's head would.
    watched.Within(HeaderSeconds);
    size_t count = ws.read_some(asio::buffer(piece), error);
    if (error) {
        qCDebug(logFiles, "File channel: a streamed save ended before its opening: %s",
                error.message().c_str());
        return false;
    }
    const std::optional<Json> opening = ws.got_text() ? textMessage(count) : std::nullopt;
    const auto secret = opening ? textField(*opening, "secret") : std::nullopt;
    if (!secret || !sameSecret(*secret, Secret))
        return refuse({http::status::unauthorized, QStringLiteral("The request lacks the launch's secret."),
                       std::nullopt});
    const auto pathValue = textField(*opening, "path");
    if (!pathValue)
        return refuse({http::status::bad_request, QStringLiteral("The save names no path."), std::nullopt});
    const QString pathText = QString::fromStdString(*pathValue);
    qint64 announced = -1;
    if (opening->contains("size")) {
        const auto size = countField(*opening, "size");
        if (!size)
            return refuse({http::status::bad_request,
                           QStringLiteral("The save's size is not a number of bytes."), std::nullopt},
                          pathText);
        announced = *size;
    }
    auto opened = openSave(pathText, announced);
    if (auto* refusal = std::get_if<Failure>(&opened))
        return refuse(*refusal, pathText);
    Save& save = std::get<Save>(opened);
    Json ready = Json::object();
    ready["path"] = save.PathText.toStdString();
    ready["actualPath"] = save.NativePath.toStdString();
    ready["written"] = 0;
    if (!send(ready))
        return false;

    QElapsedTimer clock;
    clock.start();
    qint64 told = 0;
    for (;;) {
        watched.Within(IdleSaveSeconds);
        count = ws.read_some(asio::buffer(piece), error);
        // The page closed or went (a cancelled save): the hidden file goes with save.
        if (error)
            return false;
        if (ws.got_text()) {
            // The one text message after the opening: {"commit": true, "length"}. Anything else
            // ends the save with the target as it was.
            const std::optional<Json> message = textMessage(count);
            if (!message || !isTrue(*message, "commit"))
                return refuse({http::status::bad_request,
                               QStringLiteral("The save's message is not understood."), std::nullopt},
                              pathText);
            const std::optional<qint64> given = countField(*message, "length");
            if (!given)
                return refuse(
                    {http::status::bad_request,
                     QStringLiteral("The save's commit gives no length; the file was left as it was."),
                     std::nullopt},
                    pathText);
            const qint64 length = *given;
            if (length != save.File->Written())
                return refuse(
                    {http::status::bad_request,
                     QStringLiteral("The save ended after %1 of %2 bytes; the file was left as it was.")
                         .arg(save.File->Written())
                         .arg(length),
                     std::nullopt},
                    pathText);
            const qint64 received = clock.elapsed();
            Json body = Json::object();
            body["path"] = pathText.toStdString();
            body["actualPath"] = save.File->Target().toStdString();
            try {
                save.File->Commit();
            } catch (const IOError& failure) {
                return refuse(Failure::Of(failure), pathText);
            }
            body["result"] = true;
            body["length"] = length;
            qCDebug(
                logFiles,
                "File channel: streamed a save of %lld bytes in %lld ms, synced and in place after %lld ms",
                static_cast<long long>(length), static_cast<long long>(received),
                static_cast<long long>(clock.elapsed()));
            return finish(body);
        }
        try {
            save.File->Write(piece.data(), qsizetype(count));
        } catch (const IOError& failure) {
            return refuse(Failure::Of(failure), pathText);
        }
        if (save.File->Written() - told >= StreamAckBytes) {
            told = save.File->Written();
            Json progress = Json::object();
            progress["written"] = told;
            if (!send(progress))
                return false;
        }
    }
}

bool ByteChannel::Server::commitSave(tcp::socket& socket, const std::string& id, const QString& origin,
                                     bool keepAlive) {
    std::optional<Save> save = takeSave(id);
    if (!save)
        return fail(socket, {http::status::not_found, QStringLiteral("No such save."), std::nullopt}, origin,
                    keepAlive);
    Json body = Json::object();
    body["path"] = save->PathText.toStdString();
    body["actualPath"] = save->File->Target().toStdString();
    try {
        save->File->Commit();
    } catch (const IOError& error) {
        return fail(socket, Failure::Of(error), origin, keepAlive, save->PathText);
    }
    body["result"] = true;
    body["length"] = save->File->Written();
    return answer(socket, http::status::ok, origin, keepAlive, body);
}

std::optional<Save> ByteChannel::Server::takeSave(const std::string& id) {
    const std::lock_guard guard(StateLock);
    const auto found = Saves.find(id);
    if (found == Saves.end())
        return std::nullopt;
    Save save = std::move(found->second);
    Saves.erase(found);
    return save;
}

void ByteChannel::Server::putSave(const std::string& id, Save save) {
    const std::lock_guard guard(StateLock);
    Saves.emplace(id, std::move(save));
}

void ByteChannel::Server::dropIdleSaves() {
    const auto limit = std::chrono::steady_clock::now() - std::chrono::seconds(IdleSaveSeconds);
    std::vector<Save> dropped;
    const std::lock_guard guard(StateLock);
    for (auto it = Saves.begin(); it != Saves.end();) {
        if (it->second.Touched < limit) {
            dropped.push_back(std::move(it->second));
            it = Saves.erase(it);
        } else {
            ++it;
        }
    }
}

ByteChannel::ByteChannel() : mServer(std::make_unique<Server>()) {}

ByteChannel::~ByteChannel() = default;

void ByteChannel::SetSite(const QUrl& site) {
    const std::lock_guard guard(mServer->SettingsLock);
    mServer->SiteOrigin = TessavinBundle::SiteOrigin(site);
}

void ByteChannel::SetFolders(const WindowFolders& folders) {
    mServer->Paths.SetFolders(folders);
}

QString ByteChannel::Origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(mServer->Port);
}

QString ByteChannel::Secret() const {
    return QString::fromStdString(mServer->Secret);
}

QString ByteChannel::PageOffer() const {
    Json offer = Json::object();
    offer["origin"] = Origin().toStdString();
    offer["secret"] = mServer->Secret;
    return QString::fromStdString(offer.dump());
}

} // namespace TessavinBundle
