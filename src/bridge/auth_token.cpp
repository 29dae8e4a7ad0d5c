/*
 * Turns a one-time code into a page token and back: its decimal digits, each written as two hex
 * characters, so decoding is the reverse with every step checked.
 */
#include "bridge/auth_token.h"

#include <QByteArray>

namespace TessavinBundle {

namespace {
// Twenty decimal digits hold every 64-bit value; a longer token is no code of ours.
constexpr qsizetype MaxTokenLength = 2 * 20;
} // namespace

QString EncodeAuthToken(quint64 code) {
    return QString::fromLatin1(QByteArray::number(code).toHex());
}

std::optional<quint64> DecodeAuthToken(const QString& token) {
    // Two hex characters per digit, so an odd length cannot be whole; 40 characters allow twenty
    // digits.
    if (token.isEmpty() || token.size() % 2 != 0 || token.size() > MaxTokenLength)
        return std::nullopt;
    for (const QChar c : token) {
        const char16_t u = c.unicode();
        const bool hex = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        if (!hex)
            return std::nullopt;
    }
    const QByteArray digits = QByteArray::fromHex(token.toLatin1());
    if (digits.isEmpty())
        return std::nullopt;
    // Each decoded byte must be an ASCII digit; "2d" gives '-' and is refused.
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    bool ok = false;
    // Twenty digits can still exceed 64 bits, which makes ok false.
    const quint64 code = digits.toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return code;
}

} // namespace TessavinBundle
