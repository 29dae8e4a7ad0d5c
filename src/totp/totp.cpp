#include "totp/totp.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include <QMessageAuthenticationCode>
#include <QPainter>
#include <QRandomGenerator>
#include <QUrl>

#include <qrencode.h>

namespace TessavinBundle {

TOTP::TOTP(const QString& secret) {
    if (secret.isEmpty())
        throw std::invalid_argument("Invalid TOTP Secret supplied.");
    Secret = secret;
}

quint64 TOTP::codeForStep(quint32 step) const {
    QByteArray message(8, '\0');
    for (int k = 0; k < 4; ++k)
        message[7 - k] = char((step >> (8 * k)) & 0xFF);
    const QByteArray digest =
        QMessageAuthenticationCode::hash(message, Secret.toUtf8(), QCryptographicHash::Sha1);
    const int offset = digest.at(digest.size() - 1) & 0x0F;
    const quint32 binary =
        (quint32(quint8(digest.at(offset))) << 24) | (quint32(quint8(digest.at(offset + 1))) << 16) |
        (quint32(quint8(digest.at(offset + 2))) << 8) | quint32(quint8(digest.at(offset + 3)));
    return (binary & 0x7FFFFFFFu) % Modulus;
}

quint64 TOTP::GenerateAt(double secondsSinceEpoch) const {
    const double step = std::floor(secondsSinceEpoch / double(TimeStep));
    // The counter is the step number's low 32 bits (RFC 6238 agrees until the year 6053).
    return codeForStep(quint32(quint64(qint64(step))));
}

quint64 TOTP::Generate(const QDateTime& time) const {
    return GenerateAt(time.toMSecsSinceEpoch() / 1000.0);
}

bool TOTP::VerifyAt(quint64 code, const QDateTime& now) const {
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
    for (const char c : bytes) {
        buffer = (buffer << 8) | quint8(c);
        bits += 8;
        while (bits >= 5) {
            out.append(QLatin1Char(Alphabet[(buffer >> (bits - 5)) & 0x1F]));
            bits -= 5;
        }
    }
    if (bits > 0)
        out.append(QLatin1Char(Alphabet[(buffer << (5 - bits)) & 0x1F]));
    return out;
}

QString TOTP::ToURI(const QString& account, const QString& domain) const {
    const auto component = [](const QString& text) {
        return QString::fromLatin1(QUrl::toPercentEncoding(text));
    };
    return QStringLiteral("otpauth://totp/") + component(account) + QStringLiteral("@") + component(domain) +
           QStringLiteral("?secret=") + Base32Encode(Secret.toUtf8()) +
           QStringLiteral("&issuer=Kelvarion&digits=6&algorithm=SHA1&period=30");
}

QImage TOTP::ToQRCode(const QString& account, const QString& domain, qint64 width, qint64 height) const {
    return RenderQRCode(ToURI(account, domain).toUtf8(), width, height);
}

QImage RenderQRCode(const QByteArray& text, qint64 width, qint64 height) {
    // Widths beyond what a picture can hold are refused like any other unusable size.
    constexpr qint64 MaxSide = 8192; // larger pictures of a QR code serve no scanner and cost gigabytes
    constexpr int QuietZone = 4;     // modules of white around the code, as scanners expect
    if (width <= 0 || height <= 0 || width > MaxSide || height > MaxSide || text.isEmpty())
        return {};

    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return {};

    const int modules = code->width;
    const qint64 side = std::min(width, height);
    const qint64 scale = side / (modules + 2 * QuietZone);
    if (scale < 1)
        return {}; // a module would be smaller than a pixel: no readable picture fits

    QImage image(int(width), int(height), QImage::Format_RGB32);
    if (image.isNull())
        return {};
    image.fill(Qt::white);
    const qint64 codeSide = scale * modules;
    const int left = int((width - codeSide) / 2);
    const int top = int((height - codeSide) / 2);
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if (code->data[y * modules + x] & 1)
                painter.drawRect(QRect(left + int(x * scale), top + int(y * scale), int(scale), int(scale)));
        }
    }
    painter.end();
    return image;
}

} // namespace TessavinBundle
