#pragma once
// The auth token that goes with every authenticated page request and every message to the
// child: the current one-time code written as decimal digits, each character hex-encoded.

#include <optional>

#include <QString>

namespace TessavinBundle {

// 42817 -> "3432383137".
QString EncodeAuthToken(quint64 code);

// The code a token stands for; leading zeros are allowed. Nothing for a token that is not
// hexadecimal, does not decode to decimal digits, or is too long for a code.
std::optional<quint64> DecodeAuthToken(const QString& token);

} // namespace TessavinBundle
