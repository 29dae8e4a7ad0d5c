/*
 * Reads the launch secret from the descriptor the environment names, reading no more than one
 * buffer past 64 bytes, and accepts it only as exactly 64 hexadecimal digits.
 */
#include "launch_secret.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "application_config.h"

namespace TessavinBundleWeb {

namespace {
constexpr std::size_t SecretLength = 64;

bool isHexText(const std::string& text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}
} // namespace

std::optional<std::string> TakeLaunchSecret() {
    const char* named = std::getenv(LaunchSecretVariable);
    if (!named)
        return std::nullopt;
    // The value is copied before unsetenv, and the variable is removed even when what it names
    // turns out to be invalid.
    const std::string number = named;
    ::unsetenv(LaunchSecretVariable);

    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(number.c_str(), &end, 10);
    // A failing F_GETFD means the number names no open descriptor, and this is found before any
    // read.
    if (number.empty() || *end != '\0' || errno != 0 || fd < 0 || fd > 65535 || ::fcntl(int(fd), F_GETFD) < 0)
        throw ConfigError(std::string(LaunchSecretVariable) + " names no open descriptor");

    std::string secret;
    char buffer[128];
    for (;;) {
        const ssize_t got = ::read(int(fd), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(int(fd));
            throw ConfigError(std::string("cannot read the launch secret: ") + std::strerror(error));
        }
        if (got == 0)
            break;
        secret.append(buffer, std::size_t(got));
        // Anything longer is not a secret of ours; stop before reading without end.
        if (secret.size() > SecretLength)
            break;
    }
    ::close(int(fd));
    // A trailing newline makes 65 characters and is refused, as is a read that stopped after
    // passing 64.
    if (secret.size() != SecretLength || !isHexText(secret))
        throw ConfigError("the launch secret is not 64 hexadecimal characters");
    return secret;
}

} // namespace TessavinBundleWeb
