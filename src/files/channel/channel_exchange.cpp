/*
 * Shapes a request's answers: fields read from the parsed head, CORS for the checked origin, and
 * failures in the file services' form. Every answer is written by Answer; Fail and the failure
 * mappers only choose its status and body.
 */
#include "files/channel/channel_exchange.h"

#include <cerrno>

#include "files/channel_fields.h"
#include "files/page_paths.h"

namespace TessavinBundle {

namespace http = boost::beast::http;

namespace {

const QString NamesNothing = QStringLiteral("The path names no file.");

std::optional<std::string_view> found(const ChannelRequest& request, ChannelRequest::const_iterator at) {
    if (at == request.end())
        return std::nullopt;
    return std::string_view(at->value().data(), at->value().size());
}

} // namespace

ChannelFailure ChannelFailure::Of(const IOError& error) {
    const int number = error.ErrorNumber();
    // errno picks the status: a missing file or folder is 404, no permission 403, a full disk 507,
    // a path that cannot name a file 400, anything else 500.
    const HttpStatus status =
        number == ENOENT || number == ENOTDIR ? HttpStatus::not_found
        : number == EACCES || number == EPERM ? HttpStatus::forbidden
        : number == ENOSPC                    ? HttpStatus::insufficient_storage
        : number == EISDIR || number == EINVAL || number == ELOOP || number == ENAMETOOLONG
            ? HttpStatus::bad_request
            : HttpStatus::internal_server_error;
    return {status, QString::fromUtf8(error.what()), number};
}

Json ChannelFailure::Body(const QString& pathText) const {
    Json body = Json::object();
    body["result"] = false;
    // Only a null pathText leaves the key out; an empty but non-null one sends an empty path.
    if (!pathText.isNull())
        body["path"] = pathText.toStdString();
    if (ErrorNumber)
        body["errorNumber"] = *ErrorNumber;
    body["errorMessage"] = Message.toStdString();
    return body;
}

std::variant<QString, ChannelFailure> ResolvePagePath(const PagePaths& paths, const QString& pathText) {
    const PagePaths::Resolved resolved = paths.Resolve(pathText);
    if (resolved.Path)
        return *resolved.Path;
    // A refusal without its own text gets the general one.
    return ChannelFailure{HttpStatus::bad_request,
                          resolved.Refusal.isEmpty() ? NamesNothing : resolved.Refusal};
}

std::optional<std::string_view> ChannelExchange::Field(http::field name) const {
    return found(Request(), Request().find(name));
}

std::optional<std::string_view> ChannelExchange::Field(std::string_view name) const {
    return found(Request(), Request().find(boost::beast::string_view(name.data(), name.size())));
}

void ChannelExchange::AddCors(http::fields& fields) const {
    if (Origin.isEmpty())
        return;
    fields.set(http::field::access_control_allow_origin, Origin.toStdString());
    fields.set(http::field::vary, "Origin");
    // Without this list a cross-origin script could not read these fields of the answer, the range
    // and the actual path among them.
    fields.set(http::field::access_control_expose_headers,
               std::string("Content-Range, Content-Length, Accept-Ranges, ") +
                   ChannelFields::ActualPathHeader);
}

bool ChannelExchange::Answer(HttpStatus status, bool keepAlive, const std::optional<Json>& body,
                             const ExtraFields& extra) const {
    // 11 is HTTP/1.1 in Beast's numbering.
    http::response<http::string_body> response{status, 11};
    AddCors(response.base());
    response.set(http::field::cache_control, "no-store");
    for (const auto& [field, value] : extra)
        response.set(field, value);
    if (body) {
        response.set(http::field::content_type, "application/json");
        response.body() = body->dump();
    }
    response.keep_alive(keepAlive);
    // Sets Content-Length from the body, zero without one, so a kept-alive connection knows where
    // the answer ends.
    response.prepare_payload();
    boost::system::error_code error;
    http::write(Socket, response, error);
    // A failed write ends the connection just as a closing answer does.
    return !error && keepAlive;
}

bool ChannelExchange::Fail(const ChannelFailure& failure, bool keepAlive, const QString& pathText) const {
    return Answer(failure.Status, keepAlive, failure.Body(pathText));
}

} // namespace TessavinBundle
