#pragma once
// How the host identifies itself: the user agent of all its HTTP traffic and the system
// data it sends the child in the session handshake.

#include <QString>
#include <string>

#include "platform/system_info.h"

namespace TessavinBundle {

// Version of the bundle classes.
constexpr int BundleVersion = 1;

QString UserAgentFor(const Platform::SystemVersion& system, const QString& architecture);
std::string SystemDataFor(const Platform::SystemVersion& system);

// The same for the running system.
QString CurrentUserAgent();
std::string CurrentSystemData();

} // namespace TessavinBundle
