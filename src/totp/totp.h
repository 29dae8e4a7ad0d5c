#pragma once
// Time-based one-time passwords (RFC 6238 over RFC 4226, HMAC-SHA1, 30-second steps,
// six digits), backup codes, Base32, and the provisioning URI and QR code. The codes
// themselves are in one_time_code.h, which a child application uses on its own.

#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QString>

#include "totp/one_time_code.h"

namespace TessavinBundle {

class TOTP {
public:
    static constexpr qint64 TimeStep = OneTimeCode::TimeStep;
    static constexpr quint64 Modulus = OneTimeCode::Modulus;

    // Raises std::invalid_argument "Invalid TOTP Secret supplied." for an empty secret.
    explicit TOTP(const QString& secret);
    virtual ~TOTP() = default;

    // The shared secret; its UTF-8 bytes are the HMAC key as they stand. Assigning it
    // directly bypasses the constructor's check.
    QString Secret;

    // The code for a moment; the seconds since 1970 may carry a fraction.
    virtual quint64 Generate(const QDateTime& time) const;
    quint64 GenerateAt(double secondsSinceEpoch) const;

    // Accepts the code of the current step, of one step back and of one step ahead.
    virtual bool Verify(quint64 code) const;
    bool VerifyAt(quint64 code, const QDateTime& now) const;

    // count codes of up to six digits each, drawn from a cryptographically secure source.
    virtual std::vector<qint64> GenerateBackupCodes(qint64 count) const;

    // RFC 4648 Base32, upper case, without "=" padding.
    static QString Base32Encode(const QByteArray& bytes);

    // "otpauth://totp/<account>@<domain>?secret=...&issuer=Kelvarion&digits=6&algorithm=SHA1&period=30"
    virtual QString ToURI(const QString& account, const QString& domain) const;
    // The URI as a QR code of exactly width by height pixels; a null image when it cannot be made.
    virtual QImage ToQRCode(const QString& account, const QString& domain, qint64 width, qint64 height) const;
};

} // namespace TessavinBundle
