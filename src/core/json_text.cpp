/*
 * Writes 64-bit integers in decimal with std::to_chars. to_chars writes no terminating NUL, so the
 * digits are appended by their length. Twenty-four bytes hold even "-9223372036854775808".
 */
#include "core/json_text.h"

#include <charconv>

namespace TessavinBundle {

namespace {
template <typename Number> void appendNumber(std::string& out, Number value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, size_t(end - digits));
}
} // namespace

void AppendJsonNumber(std::string& out, long long value) {
    appendNumber(out, value);
}

void AppendJsonNumber(std::string& out, unsigned long long value) {
    appendNumber(out, value);
}

} // namespace TessavinBundle
