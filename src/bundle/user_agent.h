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

// The host's user agent with the application's own product appended: "<host> My-App/1.2.0".
// The name and the version become product tokens (letters, digits, '-', '.' and '_'; anything
// else turns into '-'), so a blank or a slash cannot break the header. Without a version, or
// without a name to give the product, the host's user agent is returned unchanged.
QString UserAgentWithApp(const QString& hostUserAgent, const QString& appName, const QString& appVersion);

// The same for the running system.
QString CurrentUserAgent();
std::string CurrentSystemData();

} // namespace TessavinBundle
