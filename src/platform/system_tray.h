#pragma once
// Which kind of system tray the desktop offers right now. One .cpp per OS: on Linux a
// StatusNotifierItem host found through its watcher on the session bus (KDE, GNOME with an
// AppIndicator extension, most Wayland desktops) or an X11 tray that embeds the item's window;
// on macOS the menu bar's status items.

#include <QString>

namespace TessavinBundle::Platform {

enum class SystemTray {
    // Nothing would show a tray item.
    None,
    // A host that draws the item and its menu itself, told about them over D-Bus.
    StatusNotifier,
    // An X11 tray that embeds the item's own window.
    Embedded,
    // The system's own status area.
    Native,
};

// Asks the desktop each time: a tray host may come and go while the application runs.
SystemTray AvailableSystemTray();

// For the log: why there is no tray here, in a sentence; empty when there is one.
QString MissingSystemTrayReason();

} // namespace TessavinBundle::Platform
