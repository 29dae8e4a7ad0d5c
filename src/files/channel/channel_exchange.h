#pragma once
// One request on a connection of the file channel, and the way its answers go back: CORS for the
// page's origin alone, never cached, a JSON body; and a refusal or failure as the page sees it,
// with the file services' answer keys. Private to the library, as Beast's headers are.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <QString>

#include "core/errors.h"
#include "core/json.h"
#include "files/channel/connection_watch.h"

namespace TessavinBundle {

class PagePaths;

using ChannelSocket = boost::asio::ip::tcp::socket;
using ChannelRequest = boost::beast::http::request<boost::beast::http::buffer_body>;
using ChannelParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
using HttpStatus = boost::beast::http::status;

// A read is sent, and a save's piece taken, in pieces of this size: large enough that the system
// calls cost nothing beside the copy, small enough to stay in the caches.
inline constexpr std::size_t ChannelPieceBytes = std::size_t(1) << 20;

// A refusal or failure as the page sees it: an HTTP status and the file services' answer keys.
struct ChannelFailure {
    HttpStatus Status;
    QString Message;
    std::optional<int> ErrorNumber;

    ChannelFailure(HttpStatus status, QString message, std::optional<int> errorNumber = std::nullopt)
        : Status(status), Message(std::move(message)), ErrorNumber(errorNumber) {}
    static ChannelFailure Of(const IOError& error);

    // The file services' answer: result false, the path (unless pathText is null), errorNumber
    // where there is one, errorMessage.
    Json Body(const QString& pathText = {}) const;
};

// The page's path text as a native path (PagePaths), or the file services' refusal of it.
std::variant<QString, ChannelFailure> ResolvePagePath(const PagePaths& paths, const QString& pathText);

struct ChannelExchange {
    using ExtraFields = std::vector<std::pair<boost::beast::http::field, std::string>>;

    ChannelSocket& Socket;
    // What the connection has read past the request's head, and the parser that reads its body.
    boost::beast::flat_buffer& Buffer;
    ChannelParser& Parser;
    ConnectionWatch& Watch;
    // The origin the answers are for once the request has passed its checks; empty for a media
    // element's request, which has none.
    QString Origin;

    const ChannelRequest& Request() const { return Parser.get(); }
    std::optional<std::string_view> Field(boost::beast::http::field name) const;
    std::optional<std::string_view> Field(std::string_view name) const;

    // The CORS fields of an answer (none without an origin).
    void AddCors(boost::beast::http::fields& fields) const;
    // Writes an answer with a JSON body (or none). True when the connection goes on: the answer
    // was written and keepAlive.
    bool Answer(HttpStatus status, bool keepAlive, const std::optional<Json>& body = std::nullopt,
                const ExtraFields& extra = {}) const;
    bool Fail(const ChannelFailure& failure, bool keepAlive, const QString& pathText = {}) const;
};

} // namespace TessavinBundle
