// Stand-ins for two services of a Wayland desktop on a private session bus: a tray's
// StatusNotifierWatcher (with a host registered, as a panel would) and the screenshot portal,
// which answers with a picture file the test chose. A /control object lets the test change the
// portal's answer and take either service off the bus. Prints "ready" and its process id once it owns its
// names.
//   tessavinbundle-fake-desktop-services
#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

namespace {
const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");
// Its own name, which stays while the other two come and go.
const QString ControlService = QStringLiteral("org.tessavinbundle.test.FakeDesktop");
} // namespace

class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    QStringList items() const { return mItems; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    // An item names its bus name (or, in some toolkits, its object path on the caller's name).
    void RegisterStatusNotifierItem(const QString& service) {
        const QString item = service.startsWith(QLatin1Char('/')) ? message().service() + service : service;
        mItems.removeAll(item);
        mItems.append(item);
        emit StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QStringList mItems;
};

class ScreenshotPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Screenshot")
    Q_PROPERTY(uint version READ version)
public:
    uint version() const { return 2; }

    // The answer to the next requests: a response code (0 success, 1 cancelled, 2 other, 99 the
    // call refused) and the file whose URI a success carries; silent: no answer at all.
    uint Response = 2;
    QString File;
    bool Silent = false;
    int Requests = 0;
    QVariantMap LastOptions;

public slots:
    QDBusObjectPath Screenshot(const QString&, const QVariantMap& options) {
        ++Requests;
        LastOptions = options;
        QString sender = message().service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        // 99: the portal refuses the call itself, as one that does not allow screenshots does.
        if (Response == 99) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotAllowed"),
                           QStringLiteral("Screenshots are not allowed here"));
            return {};
        }
        const QDBusObjectPath handle(
            QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                .arg(sender, options.value(QStringLiteral("handle_token")).toString()));
        if (!Silent) {
            // After the reply, as a portal answers once the desktop has taken the picture.
            QTimer::singleShot(0, this, [handle, response = Response, file = File, to = message().service()] {
                QDBusMessage signal = QDBusMessage::createTargetedSignal(
                    to, handle.path(), QStringLiteral("org.freedesktop.portal.Request"),
                    QStringLiteral("Response"));
                QVariantMap results;
                if (response == 0)
                    results.insert(QStringLiteral("uri"), QUrl::fromLocalFile(file).toString());
                signal << response << results;
                QDBusConnection::sessionBus().send(signal);
            });
        }
        return handle;
    }
};

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tessavinbundle.test.FakeDesktop")
public:
    Control(Watcher& watcher, ScreenshotPortal& screenshot) : mWatcher(watcher), mScreenshot(screenshot) {}

public slots:
    void SetScreenshotAnswer(uint response, const QString& file, bool silent) {
        mScreenshot.Response = response;
        mScreenshot.File = file;
        mScreenshot.Silent = silent;
    }
    int ScreenshotRequests() { return mScreenshot.Requests; }
    bool LastScreenshotWasInteractive() {
        return mScreenshot.LastOptions.value(QStringLiteral("interactive"), true).toBool();
    }
    QStringList Items() { return mWatcher.items(); }
    // The portal or the tray's watcher leaves the bus; a later caller finds none.
    void LeavePortal() { QDBusConnection::sessionBus().unregisterService(PortalService); }
    void LeaveTray() { QDBusConnection::sessionBus().unregisterService(WatcherService); }
    void ReturnPortal() { QDBusConnection::sessionBus().registerService(PortalService); }
    void ReturnTray() { QDBusConnection::sessionBus().registerService(WatcherService); }

private:
    Watcher& mWatcher;
    ScreenshotPortal& mScreenshot;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Watcher watcher;
    ScreenshotPortal screenshot;
    Control control(watcher, screenshot);
    QDBusConnection bus = QDBusConnection::sessionBus();
    const auto everything = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                            QDBusConnection::ExportAllProperties;
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, everything) ||
        !bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &screenshot, everything) ||
        !bus.registerObject(QStringLiteral("/control"), &control, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(ControlService) || !bus.registerService(WatcherService) ||
        !bus.registerService(PortalService)) {
        std::fprintf(stderr, "fake desktop: cannot register on the bus: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    // The test ends it by its process id, which follows.
    std::printf("ready\n%lld\n", static_cast<long long>(QCoreApplication::applicationPid()));
    std::fflush(stdout);
    return app.exec();
}

#include "fake_desktop_services.moc"
