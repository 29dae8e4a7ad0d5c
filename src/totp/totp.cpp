/*
 * Computes and checks time codes from the shared secret, makes random backup codes, and builds the
 * provisioning URI and its QR picture. Each code is made by passing Secret's UTF-8 bytes and a
 * time in seconds to OneTimeCode::At. Verify and Generate route through VerifyAt and GenerateAt,
 * which take the time explicitly.
 */
#include "totp/totp.h"

#include <stdexcept>

#include <QRandomGenerator>
#include <QUrl>

#include "totp/one_time_code.h"
#include "totp/qr_code.h"

namespace TessavinBundle {

TOTP::TOTP(const QString& secret) {
    if (secret.isEmpty())
        throw std::invalid_argument("Invalid TOTP Secret supplied.");
    Secret = secret;
}

quint64 TOTP::GenerateAt(double secondsSinceEpoch) const {
    return OneTimeCode::At(Secret.toUtf8(), secondsSinceEpoch);
}

quint64 TOTP::Generate(const QDateTime& time) const {
    // Dividing by 1000.0 keeps the fraction of a second: 1500 ms gives 1.5 seconds.
    return GenerateAt(time.toMSecsSinceEpoch() / 1000.0);
}

bool TOTP::VerifyAt(quint64 code, const QDateTime& now) const {
    // Three codes are compared (now, one TimeStep earlier and one later), so a clock off by up to
    // one step either way still matches.
    return code == Generate(now) || code == Generate(now.addSecs(-TimeStep)) ||
           code == Generate(now.addSecs(TimeStep));
}

bool TOTP::Verify(quint64 code) const {
    return VerifyAt(code, QDateTime::currentDateTimeUtc());
}

std::vector<qint64> TOTP::GenerateBackupCodes(qint64 count) const {
    std::vector<qint64> codes;
    if (count <= 0)
        return codes;
    codes.reserve(size_t(count));
    // Backup codes are secrets: the system generator is cryptographically secure.
    QRandomGenerator* random = QRandomGenerator::system();
    for (qint64 i = 0; i < count; ++i) {
        qint64 code = 0;
        for (int digit = 0; digit < 6; ++digit)
            code = code * 10 + random->bounded(10);
        codes.push_back(code);
    }
    return codes;
}

QString TOTP::Base32Encode(const QByteArray& bytes) {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    quint32 buffer = 0;
    int bits = 0;
    // Fewer than 5 bits remain from earlier bytes, so at most 12 bits are live after a byte is
    // added, and the high bits that shift out of the 32-bit buffer are never needed.
    for (const char c : bytes) {
        buffer = (buffer << 8) | quint8(c);
        bits += 8;
        while (bits >= 5) {
            out.append(QLatin1Char(Alphabet[(buffer >> (bits - 5)) & 0x1F]));
            bits -= 5;
        }
    }
    // Leftover bits are padded with zeros on the right. For example, the byte 0xFF gives index 31
    // ("7"), then its last 3 bits shifted left by 2 give index 28 ("4"), so the result is "74".
    if (bits > 0)
        out.append(QLatin1Char(Alphabet[(buffer << (5 - bits)) & 0x1F]));
    return out;
}

QString TOTP::ToURI(const QString& account, const QString& domain) const {
    const auto component = [](const QString& text) {
        // Percent-encoding the parts keeps an "@" or "?" in an account or domain from being read
        // as the URI's own separators.
        return QString::fromLatin1(QUrl::toPercentEncoding(text));
    };
    return QStringLiteral("otpauth://totp/") + component(account) + QStringLiteral("@") + component(domain) +
           QStringLiteral("?secret=") + Base32Encode(Secret.toUtf8()) +
           QStringLiteral("&issuer=Kelvarion&digits=6&algorithm=SHA1&period=30");
}

QImage TOTP::ToQRCode(const QString& account, const QString& domain, qint64 width, qint64 height) const {
    return RenderQRCode(ToURI(account, domain).toUtf8(), width, height);
}

} // namespace TessavinBundle
