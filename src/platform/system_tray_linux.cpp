#include "platform/system_tray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>

namespace TessavinBundle::Platform {

namespace {
const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
// A watcher on the bus answers a property at once; a hung one must not hold the window up.
constexpr int WatcherTimeoutMs = 1000;

bool onWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"), Qt::CaseInsensitive);
}

// A watcher alone is not enough: some host (a panel) must have told it that it shows items.
bool statusNotifierHostRegistered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(WatcherService))
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(WatcherService, WatcherPath,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << WatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage answer = bus.call(call, QDBus::Block, WatcherTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return false;
    return answer.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}
} // namespace

SystemTray AvailableSystemTray() {
    if (statusNotifierHostRegistered())
        return SystemTray::StatusNotifier;
    // An embedding tray is an X11 window: Wayland clients cannot be embedded.
    if (!onWayland() && QSystemTrayIcon::isSystemTrayAvailable())
        return SystemTray::Embedded;
    return SystemTray::None;
}

QString MissingSystemTrayReason() {
    if (AvailableSystemTray() != SystemTray::None)
        return {};
    if (onWayland())
        return QStringLiteral("this Wayland desktop shows no tray items: no StatusNotifierItem host is "
                              "registered with org.kde.StatusNotifierWatcher on the session bus");
    return QStringLiteral("this desktop has no system tray: neither a StatusNotifierItem host on the "
                          "session bus nor an X11 tray");
}

} // namespace TessavinBundle::Platform
