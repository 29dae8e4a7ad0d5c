#pragma once
// The child's own "application.json", beside its executable. The host reads its "version";
// the child takes its "bundleIdentifier", the secret it shares with the host for the
// one-time codes.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace TessavinBundleWeb {

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ApplicationConfig {
    std::string BundleIdentifier;
    // "launchSecret": true: the host hands over a secret at each launch, which replaces the
    // public bundle identifier as the shared key (see launch_secret.h).
    bool LaunchSecret = false;
};

// Raises ConfigError when the file is missing, unreadable, not a JSON object, or has no
// non-empty text "bundleIdentifier". "launchSecret" counts only as the JSON value true.
ApplicationConfig LoadApplicationConfig(const std::filesystem::path& file);

} // namespace TessavinBundleWeb
