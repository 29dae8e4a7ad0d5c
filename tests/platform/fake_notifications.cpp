// A stand-in for the desktop's notification server on a private session bus: records every
// Notify and CloseNotification, and on request (its /control object) signals that the user
// chose a notification (ActionInvoked) or dismissed it (NotificationClosed). Prints "ready" once
// it owns the name.
#include <cstdio>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

namespace {
// The well-known name claimed in main, and only after both objects are exported, so a caller that
// finds the name also finds both objects behind it.
const QString Service = QStringLiteral("org.freedesktop.Notifications");
} // namespace

// Exported at /org/freedesktop/Notifications with all slots and signals, so each public slot
// becomes a bus method and each signal a bus signal under the interface in Q_CLASSINFO.
class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Log of every Notify and CloseNotification in arrival order, one JSON object per call. It is
    // never cleared, and NotificationControl::Received returns it whole.
    QJsonArray Calls;

public slots:
    // QtDBus builds the bus method's signature from this slot, so the parameters' order and types
    // must stay as they are for clients to reach it.
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int expireTimeout) {
        // A nonzero replacesId is handed back as the id, so a replacement keeps its predecessor's
        // id and does not advance the counter. Otherwise ids count up: first 1, then 2.
        const uint id = replacesId != 0 ? replacesId : ++mLast;
        // Of the hints only their key names and the desktop-entry string are kept; other hint
        // values are dropped.
        QJsonObject call{{"method", "Notify"},
                         {"id", int(id)},
                         {"appName", appName},
                         {"replacesId", int(replacesId)},
                         {"appIcon", appIcon},
                         {"summary", summary},
                         {"body", body},
                         {"actions", QJsonArray::fromStringList(actions)},
                         {"expireTimeout", expireTimeout},
                         {"hints", QJsonArray::fromStringList(hints.keys())},
                         {"desktopEntry", hints.value(QStringLiteral("desktop-entry")).toString()}};
        // The image-data hint arrives unparsed as a QDBusArgument struct, so its seven fields must
        // be read in exactly this order.
        if (hints.contains(QStringLiteral("image-data"))) {
            const QDBusArgument image = hints.value(QStringLiteral("image-data")).value<QDBusArgument>();
            int width = 0, height = 0, rowStride = 0, bits = 0, channels = 0;
            bool alpha = false;
            QByteArray pixels;
            image.beginStructure();
            image >> width >> height >> rowStride >> alpha >> bits >> channels >> pixels;
            image.endStructure();
            // Only sizes are kept, not pixels: a 128x64 image with 4 channels records bytes
            // 128*64*4 = 32768.
            call[QStringLiteral("image")] = QJsonObject{{"width", width},
                                                        {"height", height},
                                                        {"rowStride", rowStride},
                                                        {"channels", channels},
                                                        {"bytes", int(pixels.size())}};
        }
        Calls.append(call);
        return id;
    }
    // Logs the call and answers with NotificationClosed reason 3 for any id, shown or not.
    void CloseNotification(uint id) {
        Calls.append(QJsonObject{{"method", "CloseNotification"}, {"id", int(id)}});
        emit NotificationClosed(id, 3);
    }
    // Announcing body-markup means clients must escape markup in body text they want shown as
    // text.
    QStringList GetCapabilities() {
        return {QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")};
    }
    // The non-const reference parameters become extra out-arguments of the bus reply, after the
    // returned name.
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = QStringLiteral("TessavinBundle tests");
        version = QStringLiteral("1");
        specVersion = QStringLiteral("1.2");
        return QStringLiteral("fake-notifications");
    }

signals:
    // Emitted only from NotificationControl::Invoke, but declared here so it leaves from the
    // server's path and interface.
    void ActionInvoked(uint id, const QString& action);
    void NotificationClosed(uint id, uint reason);

private:
    // Last id handed out; starting at 0 makes the first fresh id 1, since a replacesId of 0 means
    // no replacement.
    uint mLast = 0;
};

// A separate test interface on /control lets tests read the log and act as the user without
// touching the server's own interface.
class NotificationControl : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tessavinbundle.test.FakeNotifications")
public:
    // Keeps a reference, so the server must outlive this object; main declares the server first.
    explicit NotificationControl(NotificationServer& server) : mServer(server) {}

public slots:
    // Every call so far, oldest first, as JSON text.
    QString Received() {
        // The whole log as one compact JSON array string.
        return QString::fromUtf8(QJsonDocument(mServer.Calls).toJson(QJsonDocument::Compact));
    }
    // The user chose the notification (action "default": clicked it).
    void Invoke(uint id, const QString& action) { emit mServer.ActionInvoked(id, action); }
    // The user dismissed it.
    void Dismiss(uint id) { emit mServer.NotificationClosed(id, 2); }

private:
    NotificationServer& mServer;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    NotificationServer server;
    NotificationControl control(server);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Both objects are registered before the name, and any failure ends the process with status 1.
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerObject(QStringLiteral("/control"), &control, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(Service)) {
        std::fprintf(stderr, "fake notifications: cannot register on the bus: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    // Flushed at once, because stdout on a pipe is block-buffered and a parent waiting for "ready"
    // would otherwise wait on.
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "fake_notifications.moc"
