#include "auth.h"

#include <cmath>

#include <QDateTime>

namespace TessavinBundleWeb {

BundleAuth::BundleAuth(const std::string& secret) : mTotp(QString::fromStdString(secret)) {}

bool BundleAuth::Accepts(std::string_view token) const {
    const std::optional<std::uint64_t> code = DecodeAuthToken(token);
    return code && mTotp.Verify(*code);
}

BundleAuth::Token BundleAuth::Current() const {
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    const double step = std::floor(now / double(TessavinBundle::TOTP::TimeStep));
    const double acceptedUntil = (step + 2) * double(TessavinBundle::TOTP::TimeStep);
    return {EncodeAuthToken(mTotp.GenerateAt(now)), int(acceptedUntil - now)};
}

} // namespace TessavinBundleWeb
