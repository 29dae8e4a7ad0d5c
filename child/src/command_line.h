#pragma once
// The child's command line: "--port=N" (plain HTTP) and, optionally, "--secureport=N" (HTTPS)
// and "--backlogbytes=N" (how much the waiting messages of all pages may hold together).

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace TessavinBundleWeb {

struct Options {
    int Port = 0;
    std::optional<int> SecurePort;
    std::optional<size_t> BacklogBytes;
    bool ShowHelp = false;
};

// A command line that cannot be used; the message is meant for the person who ran it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name. Raises UsageError for an unknown or repeated
// argument, a missing port, a port outside 1 to 65535, the same port for both servers, or a
// byte count that is not a positive whole number.
Options ParseCommandLine(const std::vector<std::string>& arguments);

std::string UsageText(const std::string& programName);

} // namespace TessavinBundleWeb
