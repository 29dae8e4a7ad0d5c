// A stand-in for the desktop's settings portal on a private session bus: answers ReadOne and
// Read for org.freedesktop.appearance color-scheme, and on request (its /control object) changes
// the value and signals SettingChanged, or leaves the bus. Prints "ready" once it owns the name.
//   tessavinbundle-fake-portal <initial color-scheme: 0 none, 1 dark, 2 light>
#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusVariant>

namespace {
const QString Namespace = QStringLiteral("org.freedesktop.appearance");
const QString Key = QStringLiteral("color-scheme");
const QString Service = QStringLiteral("org.freedesktop.portal.Desktop");
} // namespace

class PortalSettings : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint Scheme = 0;

public slots:
    QDBusVariant ReadOne(const QString& space, const QString& key) {
        if (!known(space, key))
            return {};
        return QDBusVariant(QVariant::fromValue(Scheme));
    }
    // The older call wraps the value once more.
    QDBusVariant Read(const QString& space, const QString& key) {
        if (!known(space, key))
            return {};
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(Scheme))));
    }

signals:
    void SettingChanged(const QString& space, const QString& key, const QDBusVariant& value);

private:
    bool known(const QString& space, const QString& key) {
        if (space == Namespace && key == Key)
            return true;
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                       QStringLiteral("Requested setting not found"));
        return false;
    }
};

class PortalControl : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tessavinbundle.test.FakePortal")
public:
    explicit PortalControl(PortalSettings& settings) : mSettings(settings) {}

public slots:
    void SetColorScheme(uint scheme) {
        mSettings.Scheme = scheme;
        emit mSettings.SettingChanged(Namespace, Key, QDBusVariant(QVariant::fromValue(scheme)));
    }
    // Another setting changes: nothing the application follows.
    void ChangeOtherSetting() {
        emit mSettings.SettingChanged(QStringLiteral("org.gnome.desktop.interface"),
                                      QStringLiteral("gtk-theme"),
                                      QDBusVariant(QVariant::fromValue(QStringLiteral("Adwaita"))));
    }
    // The portal goes away: later readers find none.
    void Leave() {
        QDBusConnection::sessionBus().unregisterService(Service);
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }

private:
    PortalSettings& mSettings;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    PortalSettings settings;
    settings.Scheme = argc > 1 ? QByteArray(argv[1]).toUInt() : 0;
    PortalControl control(settings);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &settings,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !bus.registerObject(QStringLiteral("/control"), &control, QDBusConnection::ExportAllSlots) ||
        !bus.registerService(Service)) {
        std::fprintf(stderr, "fake portal: cannot register on the bus: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "fake_portal.moc"
