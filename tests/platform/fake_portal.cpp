// A stand-in for the desktop's settings portal on a private session bus: answers ReadOne and
// Read for org.freedesktop.appearance color-scheme, and on request (its /control object) changes
// the value and signals SettingChanged, or leaves the bus. Prints "ready" once it owns the name.
// Further settings come as arguments "namespace/key=u:NUMBER" or "namespace/key=b:true|false", and
// change with SetSetting or go with ForgetSetting.
//   tessavinbundle-fake-portal <initial color-scheme: 0 none, 1 dark, 2 light> [setting...]
#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusVariant>
#include <QHash>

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
    // Other settings, by "namespace/key".
    QHash<QString, QVariant> Others;

public slots:
    QDBusVariant ReadOne(const QString& space, const QString& key) {
        if (!known(space, key))
            return {};
        return QDBusVariant(value(space, key));
    }
    // The older call wraps the value once more.
    QDBusVariant Read(const QString& space, const QString& key) {
        if (!known(space, key))
            return {};
        return QDBusVariant(QVariant::fromValue(QDBusVariant(value(space, key))));
    }

signals:
    void SettingChanged(const QString& space, const QString& key, const QDBusVariant& value);

private:
    QVariant value(const QString& space, const QString& key) const {
        if (space == Namespace && key == Key)
            return QVariant::fromValue(Scheme);
        return Others.value(space + QLatin1Char('/') + key);
    }
    bool known(const QString& space, const QString& key) {
        if ((space == Namespace && key == Key) || Others.contains(space + QLatin1Char('/') + key))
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
    void SetSetting(const QString& space, const QString& key, const QDBusVariant& value) {
        mSettings.Others.insert(space + QLatin1Char('/') + key, value.variant());
        emit mSettings.SettingChanged(space, key, value);
    }
    void ForgetSetting(const QString& space, const QString& key) {
        mSettings.Others.remove(space + QLatin1Char('/') + key);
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
    for (int i = 2; i < argc; ++i) {
        const QString setting = QString::fromLocal8Bit(argv[i]);
        const qsizetype equals = setting.indexOf(QLatin1Char('='));
        const QString text = setting.mid(equals + 3);
        settings.Others.insert(setting.left(equals), setting.mid(equals + 1, 2) == QLatin1String("b:")
                                                         ? QVariant(text == QLatin1String("true"))
                                                         : QVariant::fromValue(text.toUInt()));
    }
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
