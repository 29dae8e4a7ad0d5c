#include "auth.h"

#include <charconv>
#include <cmath>

#include <QDateTime>

namespace TessavinBundleWeb {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::uint64_t> DecodeAuthToken(std::string_view token) {
    if (token.empty() || token.size() % 2 != 0)
        return std::nullopt;
    std::string digits;
    digits.reserve(token.size() / 2);
    for (size_t i = 0; i < token.size(); i += 2) {
        const int high = hexValue(token[i]);
        const int low = hexValue(token[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        const char c = char(high * 16 + low);
        if (c < '0' || c > '9')
            return std::nullopt;
        digits.push_back(c);
    }
    std::uint64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

std::string EncodeAuthToken(std::uint64_t code) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : std::to_string(code)) {
        out.push_back(Hex[(unsigned char)c >> 4]);
        out.push_back(Hex[(unsigned char)c & 0x0F]);
    }
    return out;
}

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
