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

bool PageGate::Allows(const httplib::Request& request) const {
    if (request.get_header_value_count("Host") != 1 || request.get_header_value_count("Origin") > 1 ||
        request.get_header_value_count("Sec-Fetch-Site") > 1)
        return false;
    const std::string host = lowered(request.get_header_value("Host"));
    if (host != "127.0.0.1:" + mPort && host != "localhost:" + mPort)
        return false;
    if (request.has_header("Origin") && lowered(request.get_header_value("Origin")) != mScheme + "://" + host)
        return false;
    if (request.has_header("Sec-Fetch-Site") && request.get_header_value("Sec-Fetch-Site") != "same-origin")
        return false;
    return true;
}

} // namespace TessavinBundleWeb
