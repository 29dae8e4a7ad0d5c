#include "bridge/request_gate.h"

#include <optional>
#include <vector>

#include <QVariant>

#include "bridge/auth_token.h"
#include "bridge/request_parameters.h"

namespace TessavinBundle {

namespace {
const QString SessionHandshake = QStringLiteral("internal_sessionId");

// Builds the parsed value as the parser goes, taking over each text the parser hands it instead
// of copying it: a request may carry a whole file as one text.
class MovingBuilder {
public:
    Json Root;

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
    bool string(Json::string_t& value) { return place(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }
    bool key(Json::string_t& name) {
        mKey = std::move(name);
        return true;
    }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Puts a value where the parser is: the root, the end of the open array or the open
    // object's member of the last key (a repeated key takes the later value).
    Json* put(Json&& value) {
        if (mOpen.empty()) {
            Root = std::move(value);
            return &Root;
        }
        Json& container = *mOpen.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        Json& member = container[mKey];
        member = std::move(value);
        return &member;
    }
    bool place(Json&& value) {
        put(std::move(value));
        return true;
    }
    // Only the open containers are pointed to, and none of them gains a sibling while open, so
    // the pointers stay valid.
    bool open(Json&& container) {
        mOpen.push_back(put(std::move(container)));
        return true;
    }
    bool close() {
        mOpen.pop_back();
        return true;
    }

    std::vector<Json*> mOpen;
    std::string mKey;
};

// The JSON value of a text, or nullopt when it is no JSON.
template <typename... Input> std::optional<Json> parseJson(Input&&... input) {
    MovingBuilder builder;
    if (!Json::sax_parse(std::forward<Input>(input)..., &builder))
        return std::nullopt;
    return std::move(builder.Root);
}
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
    std::optional<Json> parsed;
    if (longFirst) {
        parsed = parseJson(*longFirst);
        // The text may be a whole file's worth: it goes before the request is served.
        std::string().swap(*longFirst);
    } else {
        if (!first.isString())
            return request;
        // Parsed from the UTF-16 text as it is: a request may carry a whole file, and a UTF-8
        // copy of it would only add to the memory the request already takes.
        const QString text = first.toString();
        const auto* begin = reinterpret_cast<const char16_t*>(text.utf16());
        parsed = parseJson(begin, begin + text.size());
    }
    if (!parsed)
        return request;
    Json& call = *parsed;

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
