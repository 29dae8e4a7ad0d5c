#pragma once
// JSON text written directly, for answers so large that building a Json value first and
// serialising it would cost more than the work itself. The text is byte for byte what
// Json::dump() writes for the same value.

#include <string>
#include <string_view>

namespace TessavinBundle {

// Appends utf8 as a JSON string literal, quotes included, escaped as dump() escapes it
// (non-ASCII kept as it is), to a std::string or a QByteArray. utf8 must be valid UTF-8.
template <typename Text> void AppendJsonString(Text& out, std::string_view utf8) {
    static constexpr char Hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t plainFrom = 0;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(utf8.data() + plainFrom, i - plainFrom);
        plainFrom = i + 1;
        const char* escape = c == '"'    ? "\\\""
                             : c == '\\' ? "\\\\"
                             : c == '\b' ? "\\b"
                             : c == '\t' ? "\\t"
                             : c == '\n' ? "\\n"
                             : c == '\f' ? "\\f"
                             : c == '\r' ? "\\r"
                                         : nullptr;
        if (escape) {
            out.append(escape, 2);
        } else {
            const char code[] = {'\\', 'u', '0', '0', Hex[c >> 4], Hex[c & 0xF]};
            out.append(code, 6);
        }
    }
    out.append(utf8.data() + plainFrom, utf8.size() - plainFrom);
    out.push_back('"');
}

// Appends a number in decimal.
void AppendJsonNumber(std::string& out, long long value);
void AppendJsonNumber(std::string& out, unsigned long long value);

} // namespace TessavinBundle
