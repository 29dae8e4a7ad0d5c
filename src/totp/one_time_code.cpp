/*
 * Computes six-digit codes as an HMAC-SHA1 over the 30-second step counter; At maps a moment to
 * its step, and Accepts allows one step of clock drift either way.
 */
#include "totp/one_time_code.h"

#include <cmath>

#include <QMessageAuthenticationCode>

namespace TessavinBundle::OneTimeCode {

quint64 ForStep(const QByteArray& key, quint32 step) {
    // The counter is eight bytes, big-endian; only the low four are filled.
    QByteArray message(8, '\0');
    for (int k = 0; k < 4; ++k)
        message[7 - k] = char((step >> (8 * k)) & 0xFF);
    const QByteArray digest = QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha1);
    // The offset is 0 to 15, so offset+3 stays inside the 20-byte digest.
    const int offset = digest.at(digest.size() - 1) & 0x0F;
    const quint32 binary =
        (quint32(quint8(digest.at(offset))) << 24) | (quint32(quint8(digest.at(offset + 1))) << 16) |
        (quint32(quint8(digest.at(offset + 2))) << 8) | quint32(quint8(digest.at(offset + 3)));
    return (binary & 0x7FFFFFFFu) % Modulus;
}

quint64 At(const QByteArray& key, double secondsSinceEpoch) {
    // Floor division: 59.9 seconds is step 1, and 60 is step 2.
    const double step = std::floor(secondsSinceEpoch / double(TimeStep));
    return ForStep(key, quint32(quint64(qint64(step))));
}

bool Accepts(const QByteArray& key, quint64 code, double nowSecondsSinceEpoch) {
    return code == At(key, nowSecondsSinceEpoch) ||
           code == At(key, nowSecondsSinceEpoch - double(TimeStep)) ||
           code == At(key, nowSecondsSinceEpoch + double(TimeStep));
}

} // namespace TessavinBundle::OneTimeCode
