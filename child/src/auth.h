#pragma once
// Auth tokens: the decimal digits of a one-time code, hex-encoded byte by byte
// ("123456" -> "313233343536"). The host signs its POSTs with one in "Bundle-Auth", and
// the page signs its requests to the host with one that it fetches from this server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>

#include "totp/auth_token.h"

namespace TessavinBundleWeb {

// The host's own codec.
using TessavinBundle::DecodeAuthToken;
inline std::string EncodeAuthToken(std::uint64_t code) {
    return TessavinBundle::EncodeAuthTokenText(code);
}

class BundleAuth {
public:
    // secret: the key shared with the host, the bundle identifier or the launch secret (never empty).
    explicit BundleAuth(const std::string& secret);

    // True when token stands for a code that the host's rules accept right now.
    bool Accepts(std::string_view token) const;

    struct Token {
        std::string Value;
        // Whole seconds for which the host still accepts it: the rest of the current step
        // plus the one step that verification looks back.
        int ValidFor = 0;
    };
    Token Current() const;

private:
    QByteArray mKey;
};

} // namespace TessavinBundleWeb
