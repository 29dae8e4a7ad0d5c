#pragma once
// The secret the host draws at each launch and hands over through an inherited pipe, whose
// descriptor number TESSAVINBUNDLE_LAUNCH_SECRET_FD names: 64 hexadecimal characters, then end
// of file. With it, the one-time codes in both directions are keyed by something no other local
// process knows, rather than by the public bundle identifier.

#include <optional>
#include <string>

namespace TessavinBundleWeb {

inline constexpr const char* LaunchSecretVariable = "TESSAVINBUNDLE_LAUNCH_SECRET_FD";

// Reads the secret once, closes its descriptor and removes the variable from the environment,
// so that no process this child starts inherits either. Nothing when the variable is not set
// (the child was started by hand). Raises ConfigError when the variable is set but names no
// readable descriptor, or what it gives is not 64 hexadecimal characters.
std::optional<std::string> TakeLaunchSecret();

} // namespace TessavinBundleWeb
