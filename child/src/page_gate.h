#pragma once
// Lets through only requests made by this server's own page. Other web sites in the same
// browser engine can reach 127.0.0.1 too, by a cross-site request or by a name of theirs
// that resolves to 127.0.0.1 (DNS rebinding); the auth tokens and the host's messages
// must stay out of their reach.

#include <string>

#include <boost/beast/http/fields.hpp>

namespace TessavinBundleWeb {

class PageGate {
public:
    // scheme: "http" or "https"; port: the port this server listens on.
    PageGate(std::string scheme, int port);

    // The "Host" header must be 127.0.0.1 or localhost with this server's port; an "Origin"
    // header, when present, must be this server's origin; a "Sec-Fetch-Site" header, when
    // present, must say "same-origin".
    bool Allows(const boost::beast::http::fields& headers) const;

private:
    std::string mScheme;
    std::string mPort;
};

} // namespace TessavinBundleWeb
