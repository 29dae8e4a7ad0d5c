#pragma once
// Whether the application starts when the user logs in. One .cpp per OS: on Linux an XDG
// autostart entry ($XDG_CONFIG_HOME/autostart/<id>.desktop, see desktop_entry.h); on macOS a
// launch agent (~/Library/LaunchAgents/<id>.plist).

#include <QString>

#include "platform/desktop_entry.h"

namespace TessavinBundle::Platform {

// Whether item starts at login for this user. Throws IOError when that cannot be read, and
// BundleError for an identifier that cannot name an entry.
bool StartsAtLogin(const LoginItem& item);

// Makes item start at login, or no longer. The entry is written whole beside its place and then
// renamed into it, or removed, so a reader never finds half an entry. Throws IOError (with the
// system's error) or BundleError (an item an entry cannot hold); nothing is changed then.
void SetStartAtLogin(const LoginItem& item, bool enabled);

// The file that holds item's entry for this user.
QString StartAtLoginFile(const LoginItem& item);

} // namespace TessavinBundle::Platform
