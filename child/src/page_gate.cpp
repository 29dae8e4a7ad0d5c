/*
 * Accepts a request only when its Host, Origin and Sec-Fetch-Site headers match this server's own
 * loopback origin; Host and Origin are compared in lower case.
 */
#include "page_gate.h"

#include <algorithm>
#include <cctype>

namespace TessavinBundleWeb {

namespace {

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

PageGate::PageGate(std::string scheme, int port) : mScheme(std::move(scheme)), mPort(std::to_string(port)) {}

bool PageGate::Allows(const boost::beast::http::fields& headers) const {
    using boost::beast::http::field;
    // A repeated Host, Origin or Sec-Fetch-Site header is refused outright, so no second copy can
    // differ from the one checked.
    if (headers.count(field::host) != 1 || headers.count(field::origin) > 1 ||
        headers.count("Sec-Fetch-Site") > 1)
        return false;
    const std::string host = lowered(std::string(headers[field::host]));
    if (host != "127.0.0.1:" + mPort && host != "localhost:" + mPort)
        return false;
    if (headers.count(field::origin) &&
        lowered(std::string(headers[field::origin])) != mScheme + "://" + host)
        return false;
    if (headers.count("Sec-Fetch-Site") && headers["Sec-Fetch-Site"] != "same-origin")
        return false;
    return true;
}

} // namespace TessavinBundleWeb
