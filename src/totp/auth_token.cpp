/*
 * Turns a one-time code into auth token text and back: each decimal digit's byte is written as two
 * hex characters, and decoding accepts only tokens that decode to digits.
 */
#include "totp/auth_token.h"

#include <charconv>

#include "core/hex_digits.h"

namespace TessavinBundle {

namespace {
// Twenty decimal digits hold every 64-bit value; a longer token is no code of ours.
constexpr std::size_t MaxTokenLength = 2 * 20;
} // namespace

std::string EncodeAuthTokenText(std::uint64_t code) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : std::to_string(code)) {
        // The digit '4' is byte 0x34 and becomes "34", high nibble first.
        out.push_back(Hex[(unsigned char)c >> 4]);
        out.push_back(Hex[(unsigned char)c & 0x0F]);
    }
    return out;
}

QString EncodeAuthToken(quint64 code) {
    return QString::fromStdString(EncodeAuthTokenText(code));
}

std::optional<std::uint64_t> DecodeAuthToken(std::string_view token) {
    // Each digit takes two hex characters, so a valid token has an even length of at most 40.
    if (token.empty() || token.size() % 2 != 0 || token.size() > MaxTokenLength)
        return std::nullopt;
    char digits[MaxTokenLength / 2];
    std::size_t count = 0;
    for (std::size_t i = 0; i < token.size(); i += 2) {
        const int high = HexDigitValue(token[i]);
        const int low = HexDigitValue(token[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        const char c = char(high * 16 + low);
        // A pair naming anything but an ASCII digit is refused; "41", for instance, is a letter.
        if (c < '0' || c > '9')
            return std::nullopt;
        digits[count++] = c;
    }
    std::uint64_t value = 0;
    const auto [stop, error] = std::from_chars(digits, digits + count, value);
    // Twenty digits can go beyond the 64-bit range, and from_chars then reports an error.
    if (error != std::errc() || stop != digits + count)
        return std::nullopt;
    return value;
}

std::optional<quint64> DecodeAuthToken(const QString& token) {
    // Length and ASCII are checked before toLatin1, so the conversion only sees characters that
    // Latin-1 keeps unchanged.
    if (token.size() > qsizetype(MaxTokenLength))
        return std::nullopt;
    for (const QChar c : token) {
        if (c.unicode() > 0x7F)
            return std::nullopt;
    }
    const QByteArray latin = token.toLatin1();
    const auto code = DecodeAuthToken(std::string_view(latin.constData(), std::size_t(latin.size())));
    if (!code)
        return std::nullopt;
    return quint64(*code);
}

} // namespace TessavinBundle
