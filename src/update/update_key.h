#pragma once
// The key a host checks its updates with. An application's build either names a key or runs
// without one (Project::UpdatePublicKey unset). A key that is given but empty or malformed is
// neither: it refuses every update, so that a slip (an empty environment variable, a truncated
// copy) can never switch the signature checks off.

#include <optional>

#include <QString>

namespace TessavinBundle {

// Why key cannot check updates ("the update key is empty"); nothing for no key at all, which is
// the build's choice, or for a usable key.
std::optional<QString> UpdateKeyRefusal(const std::optional<QString>& key);

// The key the build declared, or the text of the environment variable instead whenever it is set,
// empty or not: a developer's own update server is reached with its own key, and an empty or
// malformed one refuses every update (a warning says so at once) instead of meaning "no key".
std::optional<QString> UpdateKeyWithOverride(const std::optional<QString>& declared, const char* variable);

} // namespace TessavinBundle
