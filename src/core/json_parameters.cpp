/*
 * Reads request parameters as Qt text, booleans and 64-bit integers, and throws MalformedRequest
 * when a required key is absent or a value's type cannot be converted. The required readers look
 * the key up through member and the optional ones through optionalMember; both first pass the
 * parameters through Object, so parameters that are not an object are malformed as well. The To*
 * conversions take the key as "what" so that an error names it. Any text read as a number goes
 * through leadingInteger.
 */
#include "core/json_parameters.h"

#include <cmath>
#include <limits>

namespace TessavinBundle::Parameters {

namespace {
// The error message names the missing key, e.g. the key "path" is missing.
const Json& member(const Json& parameters, const char* key) {
    const Json& object = Object(parameters);
    const auto found = object.find(key);
    if (found == object.end())
        throw MalformedRequest(QStringLiteral("the key \"%1\" is missing").arg(QLatin1String(key)));
    return *found;
}

// A key that is present with a null value is not absent. It yields a pointer here, so the optional
// readers convert the null to empty text, false or 0 rather than return their fallback.
const Json* optionalMember(const Json& parameters, const char* key) {
    const Json& object = Object(parameters);
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Being noreturn lets the default branches of the switches below end without a return statement.
[[noreturn]] void wrongType(const char* what, const char* wanted) {
    throw MalformedRequest(
        QStringLiteral("\"%1\" cannot be read as %2").arg(QLatin1String(what), QLatin1String(wanted)));
}

// The leading decimal integer of a text, 0 when it has none.
qint64 leadingInteger(const QString& text) {
    // Only a sign and ASCII digits are kept; unicode() < 128 excludes the digits of other scripts
    // that isDigit accepts. Example: " -42abc" keeps "-42" and gives -42. "+" alone, "abc" and a
    // digit run too long for qint64 all fail toLongLong and give 0.
    const QString trimmed = text.trimmed();
    qsizetype end = 0;
    if (end < trimmed.size() && (trimmed[end] == QLatin1Char('-') || trimmed[end] == QLatin1Char('+')))
        ++end;
    while (end < trimmed.size() && trimmed[end].isDigit() && trimmed[end].unicode() < 128)
        ++end;
    bool ok = false;
    const qint64 value = trimmed.left(end).toLongLong(&ok);
    return ok ? value : 0;
}
} // namespace

const Json& Member(const Json& parameters, const char* key) {
    return member(parameters, key);
}

const Json& Object(const Json& parameters) {
    if (!parameters.is_object())
        throw MalformedRequest(QStringLiteral("the parameters are not a JSON object"));
    return parameters;
}

// Booleans and numbers become their dump() text: true gives "true" and 3.5 gives "3.5". Null gives
// an empty QString; arrays and objects throw.
QString ToText(const Json& value, const char* what) {
    switch (value.type()) {
    case Json::value_t::string:
        return QString::fromStdString(value.get<std::string>());
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return QString::fromStdString(value.dump());
    case Json::value_t::null:
        return {};
    default:
        wrongType(what, "text");
    }
}

// Any nonzero number is true. A text is true when it is "true" in any letter case or starts with a
// nonzero integer: "2 apples" is true, while "false" and "yes" are false.
bool ToBoolean(const Json& value, const char* what) {
    switch (value.type()) {
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return value.get<double>() != 0;
    case Json::value_t::string: {
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
        return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || leadingInteger(text) != 0;
    }
    case Json::value_t::null:
        return false;
    default:
        wrongType(what, "a boolean");
    }
}

// Values outside qint64 are refused rather than wrapped.
qint64 ToInteger(const Json& value, const char* what) {
    switch (value.type()) {
    case Json::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
        return value.get<qint64>();
    case Json::value_t::number_unsigned: {
        const auto number = value.get<quint64>();
        if (number > quint64(std::numeric_limits<qint64>::max()))
            wrongType(what, "a 64-bit integer");
        return qint64(number);
    }
    case Json::value_t::number_float: {
        // Floats are truncated toward zero (3.9 gives 3, -3.9 gives -3). The bound of ±9.2e18
        // keeps the cast below within qint64's range of about ±9.22e18.
        const double number = std::trunc(value.get<double>());
        if (!std::isfinite(number) || number < -9.2e18 || number > 9.2e18)
            wrongType(what, "a 64-bit integer");
        return qint64(number);
    }
    case Json::value_t::string:
        // "12.7" gives 12 and "abc" gives 0.
        return leadingInteger(QString::fromStdString(value.get<std::string>()));
    case Json::value_t::null:
        return 0;
    default:
        wrongType(what, "an integer");
    }
}

QString Text(const Json& parameters, const char* key) {
    return ToText(member(parameters, key), key);
}

bool Boolean(const Json& parameters, const char* key) {
    return ToBoolean(member(parameters, key), key);
}

qint64 Integer(const Json& parameters, const char* key) {
    return ToInteger(member(parameters, key), key);
}

// The fallback is used only when the key is absent; see optionalMember for a null value.
QString Text(const Json& parameters, const char* key, const QString& fallback) {
    const Json* value = optionalMember(parameters, key);
    return value ? ToText(*value, key) : fallback;
}

bool Boolean(const Json& parameters, const char* key, bool fallback) {
    const Json* value = optionalMember(parameters, key);
    return value ? ToBoolean(*value, key) : fallback;
}

qint64 Integer(const Json& parameters, const char* key, qint64 fallback) {
    const Json* value = optionalMember(parameters, key);
    return value ? ToInteger(*value, key) : fallback;
}

} // namespace TessavinBundle::Parameters
