#pragma once
// The auth token that goes with every authenticated page request and every message to the
// child: the current one-time code written as decimal digits, each character hex-encoded.
// One codec for the host and for child applications written in C++.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

namespace TessavinBundle {

// 42817 -> "3432383137".
std::string EncodeAuthTokenText(std::uint64_t code);
QString EncodeAuthToken(quint64 code);

// The code a token stands for; leading zeros are allowed. Nothing for a token that is empty,
// not hexadecimal, of odd length, does not decode to decimal digits, or is too long for a code.
std::optional<std::uint64_t> DecodeAuthToken(std::string_view token);
std::optional<quint64> DecodeAuthToken(const QString& token);
inline std::optional<std::uint64_t> DecodeAuthToken(const char* token) {
    return DecodeAuthToken(std::string_view(token));
}

} // namespace TessavinBundle
