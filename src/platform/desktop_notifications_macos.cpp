// Not available on macOS yet: showing a notification there needs the UserNotifications
// framework and a signed application bundle, which this build does not make. A page's request
// for the permission is refused (Available() is false), so a page sees "denied" rather than
// notifications that never appear.
#include "platform/desktop_notifications.h"

#include <QGuiApplication>
#include <QMetaObject>

namespace TessavinBundle::Platform {

struct DesktopNotifications::Server {
    quint64 Last = 0;
};

DesktopNotifications::Sender DesktopNotifications::SenderOf(const QString& name, const QString& entry) {
    return {name.isEmpty() ? QGuiApplication::applicationDisplayName() : name, QString(), entry};
}

void DesktopNotifications::SetSender(const Sender&) {}

DesktopNotifications::DesktopNotifications(QObject* parent)
    : QObject(parent), mServer(std::make_unique<Server>()) {}

DesktopNotifications::~DesktopNotifications() = default;

bool DesktopNotifications::Available() const {
    return false;
}

quint64 DesktopNotifications::Show(const Notice&) {
    const quint64 handle = ++mServer->Last;
    QMetaObject::invokeMethod(
        this,
        [this, handle] {
            emit Failed(handle, QStringLiteral("Desktop notifications are not available on this system."));
        },
        Qt::QueuedConnection);
    return handle;
}

void DesktopNotifications::Close(quint64) {}

} // namespace TessavinBundle::Platform
