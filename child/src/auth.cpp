/*
 * Checks and issues one-time codes keyed by the shared secret, converting between codes and text
 * tokens and using the wall-clock time in seconds.
 */
#include "auth.h"

#include <cmath>

#include <QDateTime>

#include "totp/one_time_code.h"

namespace TessavinBundleWeb {

namespace {
double Now() {
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}
} // namespace

BundleAuth::BundleAuth(const std::string& secret) : mKey(QByteArray::fromStdString(secret)) {}

bool BundleAuth::Accepts(std::string_view token) const {
    const std::optional<std::uint64_t> code = DecodeAuthToken(token);
    return code && TessavinBundle::OneTimeCode::Accepts(mKey, *code, Now());
}

BundleAuth::Token BundleAuth::Current() const {
    using namespace TessavinBundle;
    const double now = Now();
    const double step = std::floor(now / double(OneTimeCode::TimeStep));
    // Counts to the end of the step after the current one: if TimeStep were 30, at time 95 the
    // step is 3, giving 150 and 55 seconds left after int() truncation.
    const double acceptedUntil = (step + 2) * double(OneTimeCode::TimeStep);
    return {EncodeAuthToken(OneTimeCode::At(mKey, now)), int(acceptedUntil - now)};
}

} // namespace TessavinBundleWeb
