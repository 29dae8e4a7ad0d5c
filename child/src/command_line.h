#pragma once
// The child's command line: "--port=N" (plain HTTP) and, optionally, "--secureport=N" (HTTPS).

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace TessavinBundleWeb {

struct Options {
    int Port = 0;
    std::optional<int> SecurePort;
    bool ShowHelp = false;
};

// A command line that cannot be used; the message is meant for the person who ran it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name. Raises UsageError for an unknown argument, a
// missing or repeated port, a port outside 1 to 65535, or the same port for both servers.
Options ParseCommandLine(const std::vector<std::string>& arguments);

std::string UsageText(const std::string& programName);

} // namespace TessavinBundleWeb
