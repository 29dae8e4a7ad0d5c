#pragma once
// "application.json": the configuration that travels with the child application's files.

#include <optional>

#include "core/json.h"
#include <QString>

namespace TessavinBundle {

// Loads "application.json" from applicationFolder into config. A file that cannot be read
// counts as "{}"; a missing file keeps an earlier configuration (or sets an empty one).
// Raises "Unable to locate user path." for an empty folder path and
// "Malformed application configuration data detected." when the text is not a JSON object.
void LoadApplicationConfig(const QString& applicationFolder, std::optional<Json>& config);

// The installed child's version: "version" read as an integer (a number given as text or with
// a fraction counts as the integer it spells), 0 when absent, unset or no number at all.
qint64 InstalledVersion(const std::optional<Json>& config);

// True when the configuration says "launchSecret": true (the JSON value true, nothing else):
// the child then shares a secret drawn at each launch with the host instead of the public
// bundle identifier.
bool WantsLaunchSecret(const std::optional<Json>& config);

// True when the configuration says "listenSockets": true (the JSON value true, nothing else): the
// child then takes its listening sockets from the host (LISTEN_FDS) instead of binding its
// ports, so that no other program can hold them between the draw and the child's start.
bool TakesListeningSockets(const std::optional<Json>& config);

} // namespace TessavinBundle
