#pragma once
// One-time codes on their own (RFC 6238 over RFC 4226: HMAC-SHA1, 30-second steps, six
// digits), with nothing but Qt Core: what a child application needs to check the host's
// codes and to make the page's, without the picture side of the TOTP class.

#include <QByteArray>
#include <QtGlobal>

namespace TessavinBundle::OneTimeCode {

inline constexpr qint64 TimeStep = 30;      // seconds per code
inline constexpr quint64 Modulus = 1000000; // six digits

// The code of one step for key (the HMAC key as it stands). The counter is the step
// number's low 32 bits (RFC 6238 agrees until the year 6053).
quint64 ForStep(const QByteArray& key, quint32 step);

// The code of the step that holds a moment; the seconds since 1970 may carry a fraction.
quint64 At(const QByteArray& key, double secondsSinceEpoch);

// True for the code of the step holding now, of one step back or of one step ahead.
bool Accepts(const QByteArray& key, quint64 code, double nowSecondsSinceEpoch);

} // namespace TessavinBundle::OneTimeCode
