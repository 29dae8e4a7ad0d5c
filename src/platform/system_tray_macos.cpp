#include "platform/system_tray.h"

#include <QSystemTrayIcon>

namespace TessavinBundle::Platform {

SystemTray AvailableSystemTray() {
    // The menu bar's status items are always there on a desktop session.
    return QSystemTrayIcon::isSystemTrayAvailable() ? SystemTray::Native : SystemTray::None;
}

QString MissingSystemTrayReason() {
    if (AvailableSystemTray() != SystemTray::None)
        return {};
    return QStringLiteral("the menu bar offers no status items to this process");
}

} // namespace TessavinBundle::Platform
