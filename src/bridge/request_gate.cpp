#include "bridge/request_gate.h"

#include <QVariant>

#include "bridge/auth_token.h"
#include "bridge/request_parameters.h"

namespace TessavinBundle {

namespace {
const QString SessionHandshake = QStringLiteral("internal_sessionId");
} // namespace

PageRequest RequestGate::Admit(const QString& method, const QJsonArray& arguments,
                               std::string* longFirst) const {
    PageRequest request;
    if (arguments.isEmpty() && !longFirst)
        return request;
    const QJsonValue first = arguments.isEmpty() ? QJsonValue() : arguments.at(0);

    if (method.compare(SessionHandshake, Qt::CaseInsensitive) == 0) {
        // The id is taken as text: a string as it stands, a number or boolean as its text.
        if (longFirst) {
            request.Kind = PageRequest::Handshake;
            request.SessionId = QString::fromStdString(*longFirst);
            return request;
        }
        if (first.isObject() || first.isArray())
            throw MalformedRequest(QStringLiteral("the session id is not a text"));
        request.Kind = PageRequest::Handshake;
        request.SessionId = first.toVariant().toString();
        return request;
    }

    const std::optional<quint64> code = DecodeAuthToken(method);
    if (!code || !mVerify(*code))
        return request;
    Json call;
    if (longFirst) {
        call = Json::parse(*longFirst, nullptr, false);
        // The text may be a whole file's worth: it goes before the request is served.
        std::string().swap(*longFirst);
    } else {
        if (!first.isString())
            return request;
        // Parsed from the UTF-16 text as it is: a request may carry a whole file, and a UTF-8
        // copy of it would only add to the memory the request already takes.
        const QString text = first.toString();
        const auto* begin = reinterpret_cast<const char16_t*>(text.utf16());
        call = Json::parse(begin, begin + text.size(), nullptr, false);
    }
    if (call.is_discarded())
        return request;

    if (!call.is_object())
        throw MalformedRequest(QStringLiteral("the request is not a JSON object"));
    request.Method = Parameters::Text(call, "method");
    const auto parameters = call.find("parameters");
    if (parameters == call.end())
        throw MalformedRequest(QStringLiteral("the key \"parameters\" is missing"));
    if (!parameters->is_object() && !parameters->is_array() && !parameters->is_null())
        throw MalformedRequest(QStringLiteral("the parameters are neither an object nor an array"));
    request.Kind = PageRequest::Call;
    request.Parameters = std::move(*parameters);
    return request;
}

} // namespace TessavinBundle
