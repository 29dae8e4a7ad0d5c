#pragma once
// Reading the parameters of a page request. A request that lacks a key the service needs, or
// carries a value that cannot serve as the type read, is malformed: it is dropped with one log
// line and never ends the application. Values of another JSON type are converted the way a
// dynamic value would be: a number read as text is its decimal text, the text "true" read as a
// boolean is true, a text read as an integer is its leading decimal number.

#include <stdexcept>

#include <QString>

#include "core/json.h"

namespace TessavinBundle {

class MalformedRequest : public std::runtime_error {
public:
    explicit MalformedRequest(const QString& reason) : std::runtime_error(reason.toStdString()) {}
};

namespace Parameters {

// The parameters as an object; malformed when they are anything else.
const Json& Object(const Json& parameters);

// A required key of any type: malformed when absent.
const Json& Member(const Json& parameters, const char* key);

// Required keys: malformed when absent. Objects and arrays never convert to scalars.
QString Text(const Json& parameters, const char* key);
bool Boolean(const Json& parameters, const char* key);
qint64 Integer(const Json& parameters, const char* key);

// Optional keys: the fallback when absent.
QString Text(const Json& parameters, const char* key, const QString& fallback);
bool Boolean(const Json& parameters, const char* key, bool fallback);
qint64 Integer(const Json& parameters, const char* key, qint64 fallback);

// Conversions of a single value.
QString ToText(const Json& value, const char* what);
bool ToBoolean(const Json& value, const char* what);
qint64 ToInteger(const Json& value, const char* what);

} // namespace Parameters
} // namespace TessavinBundle
