/*
 * Reads each request's head on the connection's own thread and passes it through the checks and
 * routes that ChannelRouter declares. Serve loops over the requests and keeps one buffer across
 * them. handle applies the Host, Origin and secret checks in turn and picks among preflight,
 * media, streamed save and the routes that need the secret. dispatch and dispatchSave match the
 * path and method. Every handler returns whether the connection stays open, and a false ends
 * Serve's loop.
 */
#include "files/channel/channel_router.h"

#include <cstdint>
#include <limits>
#include <variant>

#include <boost/beast/websocket/rfc6455.hpp>

#include <QUrl>

#include "core/log.h"
#include "files/channel/channel_access.h"
#include "files/channel/media_tickets.h"
#include "files/channel/ranged_read.h"
#include "files/channel/staged_save.h"
#include "files/channel/streamed_save.h"
#include "files/channel_fields.h"

namespace TessavinBundle {

namespace http = boost::beast::http;

namespace {

// A request head may hold this much; a page's are a fraction of it.
constexpr std::uint32_t HeadBytes = 16 * 1024;

// Passes false as the keep-alive to Fail, so an unknown route or method ends the connection as
// well as answering 404.
bool noService(ChannelExchange& exchange) {
    return exchange.Fail({HttpStatus::not_found, QStringLiteral("No such service.")}, false);
}

} // namespace

void ChannelRouter::Serve(ChannelSocket& socket, ConnectionWatch& watch, const std::atomic<bool>& stopping) {
    // Lives across requests, so bytes read past one head (a request sent right behind it) stay
    // here for the next read.
    boost::beast::flat_buffer buffer;
    // stopping is looked at only before each new head.
    while (!stopping) {
        // A new parser for each request, because a beast parser takes a single message.
        ChannelParser parser;
        // No cap beyond the disk's: a piece of a save is as long as the page makes it.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.header_limit(HeadBytes);
        boost::system::error_code error;
        // A whole head within HeaderSeconds of the connection's start or of the last answer: a
        // connection that sends none holds no place.
        watch.Within(ChannelFields::HeaderSeconds);
        http::read_header(socket, buffer, parser, error);
        watch.Unlimited();
        // Any failure to read the head ends the loop with only a debug line: the page closing
        // between requests, a head over HeadBytes, or the watchdog's shutdown.
        if (error) {
            qCDebug(logFiles, "File channel: a connection ended: %s", error.message().c_str());
            return;
        }
        ChannelExchange exchange{socket, buffer, parser, watch, QString()};
        // An exception from any handler ends this connection with a warning; the loop does not
        // carry on past it.
        try {
            if (!handle(exchange))
                return;
        } catch (const std::exception& failure) {
            qCWarning(logFiles, "File channel: %s", failure.what());
            return;
        }
    }
}

bool ChannelRouter::handle(ChannelExchange& exchange) {
    const ChannelRequest& request = exchange.Request();
    // A refusal before the body is read closes the connection: the body is not worth reading.
    const bool keepIfNoBody = request.keep_alive() && exchange.Parser.is_done();
    // The target holds only a path and query, so a fixed scheme and host go before it for QUrl to
    // parse. FullyDecoded turns escapes back into characters before the route is matched.
    const QUrl url(QString::fromStdString("http://127.0.0.1" + std::string(request.target())));
    const QString route = url.path(QUrl::FullyDecoded);

    // A page of another site that reaches 127.0.0.1 through a name of its own (DNS rebinding)
    // still names that name as Host.
    if (!mAccess.NamesThisHost(exchange.Field(http::field::host)))
        return exchange.Fail({HttpStatus::forbidden, QStringLiteral("Wrong host.")}, false);
    // Empty when the Origin field is missing or is not one that ChannelAccess allows.
    const auto origin = mAccess.AllowedOrigin(exchange.Field(http::field::origin));
    // Only a GET under /media/ may come without an Origin; a media request that does carry one
    // must still pass AllowedOrigin.
    const bool media = route.startsWith(QLatin1String("/media/")) && request.method() == http::verb::get;
    // A media element sends no Origin; another site's page always does.
    if (!origin && (!media || exchange.Field(http::field::origin)))
        return exchange.Fail(
            {HttpStatus::forbidden, QStringLiteral("This page may not use the host's files.")}, false);
    // Left empty only for a media GET that came without an Origin.
    exchange.Origin = origin.value_or(QString());

    // The preflight is answered before the secret check and whatever its route. Allow-headers
    // names the secret and size fields so the browser lets the page send them, and the max age
    // lets the browser reuse the answer for 600 seconds.
    if (request.method() == http::verb::options) {
        qCDebug(logFiles, "File channel: answered a preflight");
        return exchange.Answer(HttpStatus::no_content, keepIfNoBody, std::nullopt,
                               {{http::field::access_control_allow_methods, "GET, PUT, POST, DELETE"},
                                {http::field::access_control_allow_headers,
                                 std::string("Range, Content-Type, ") + ChannelFields::SecretHeader + ", " +
                                     ChannelFields::SizeHeader},
                                {http::field::access_control_max_age, "600"}});
    }
    // mid(7) drops the seven characters of "/media/". The ticket is the media request's only
    // credential, so it is served before the secret check.
    if (media)
        return mTickets.Read(exchange, route.mid(7).toStdString(), keepIfNoBody);
    if (route == QLatin1String("/save-stream")) {
        // Comes before the secret check because a streamed save gives its secret in its first
        // message.
        if (!boost::beast::websocket::is_upgrade(request))
            return exchange.Fail(
                {HttpStatus::bad_request, QStringLiteral("A streamed save comes as a WebSocket.")}, false);
        return StreamedSave::Run(exchange, mAccess, mPaths);
    }
    const auto secret = exchange.Field(ChannelFields::SecretHeader);
    if (!secret || !mAccess.IsSecret(*secret))
        return exchange.Fail(
            {HttpStatus::unauthorized, QStringLiteral("The request lacks the launch's secret.")}, false);
    // Runs on each request that passed the checks, so idle saves are dropped only while requests
    // keep coming.
    mSaves.DropIdle();
    return dispatch(exchange, route, QUrlQuery(url), keepIfNoBody);
}

bool ChannelRouter::dispatch(ChannelExchange& exchange, const QString& route, const QUrlQuery& query,
                             bool keepAlive) {
    // A missing path parameter reads as an empty string, which is then handed on like any other.
    const QString pathText = query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded);
    const http::verb method = exchange.Request().method();
    // A known route with the wrong method falls through to noService's 404.
    if (route == QLatin1String("/read") && method == http::verb::get) {
        auto resolved = ResolvePagePath(mPaths, pathText);
        if (auto* refusal = std::get_if<ChannelFailure>(&resolved))
            return exchange.Fail(*refusal, keepAlive, pathText);
        return RangedRead::Answer(exchange, std::get<QString>(resolved), keepAlive);
    }
    if (route == QLatin1String("/save") && method == http::verb::post)
        return mSaves.Begin(exchange, pathText, keepAlive);
    if (route.startsWith(QLatin1String("/save/")))
        return dispatchSave(exchange, route.mid(6), query, keepAlive);
    if (route == QLatin1String("/ticket") && method == http::verb::post)
        return mTickets.Issue(exchange, pathText, keepAlive);
    if (route.startsWith(QLatin1String("/ticket/")) && method == http::verb::delete_)
        return mTickets.Revoke(exchange, route.mid(8).toStdString(), keepAlive);
    return noService(exchange);
}

bool ChannelRouter::dispatchSave(ChannelExchange& exchange, const QString& rest, const QUrlQuery& query,
                                 bool keepAlive) {
    // For "ab12/commit" this gives ["ab12", "commit"], and for "ab12" it gives ["ab12"]. An empty
    // rest gives [""], so the id is empty.
    const QStringList parts = rest.split(QLatin1Char('/'));
    const std::string id = parts.value(0).toStdString();
    const http::verb method = exchange.Request().method();
    if (parts.size() == 1 && method == http::verb::put) {
        bool ok = false;
        // A missing "at" reads as an empty string, which toLongLong rejects with ok false. A
        // negative number passes here, and Piece compares it with what has been written.
        const qint64 at = query.queryItemValue(QStringLiteral("at")).toLongLong(&ok);
        if (!ok)
            return exchange.Fail({HttpStatus::bad_request, QStringLiteral("No offset.")}, false);
        // No keepAlive is passed: Piece reads the request's keep_alive itself, since only a fully
        // read body lets the connection stay.
        return mSaves.Piece(exchange, id, at);
    }
    if (parts.size() == 2 && parts[1] == QLatin1String("commit") && method == http::verb::post)
        return mSaves.Commit(exchange, id, keepAlive);
    if (parts.size() == 1 && method == http::verb::delete_)
        return mSaves.Drop(exchange, id, keepAlive);
    return noService(exchange);
}

} // namespace TessavinBundle
