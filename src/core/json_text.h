#pragma once
// JSON text written directly, for answers so large that building a Json value first and
// serialising it would cost more than the work itself. The text is byte for byte what
// Json::dump() writes for the same value.

#include <string>
#include <string_view>

namespace TessavinBundle {

// Appends utf8 as a JSON string literal, quotes included, escaped as dump() escapes it
// (non-ASCII kept as it is). utf8 must be valid UTF-8.
void AppendJsonString(std::string& out, std::string_view utf8);

// Appends a number in decimal.
void AppendJsonNumber(std::string& out, long long value);
void AppendJsonNumber(std::string& out, unsigned long long value);

} // namespace TessavinBundle
