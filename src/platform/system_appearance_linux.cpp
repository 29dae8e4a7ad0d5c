#include "platform/system_appearance.h"

#include <functional>
#include <optional>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSettings>
#include <QStandardPaths>

#include "core/log.h"

namespace TessavinBundle::Platform {

namespace {
const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString SettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString AppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString ColorSchemeKey = QStringLiteral("color-scheme");
// A portal started on demand by the session gets this long to answer the first read; the
// application's first window waits on it.
constexpr int PortalTimeoutMs = 1500;

// The portal's color-scheme: 1 prefers dark, 2 prefers light, 0 (no preference) and anything
// else leave it to the theme.
std::optional<ColorScheme> fromPortalValue(QVariant value) {
    // Read (the older call) wraps the value in one more variant.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint number = value.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    if (number == 1)
        return ColorScheme::Dark;
    if (number == 2)
        return ColorScheme::Light;
    return std::nullopt;
}

// GTK's settings files, newest toolkit first.
QStringList gtkSettingsFiles() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return {QDir(config).filePath(QStringLiteral("gtk-4.0/settings.ini")),
            QDir(config).filePath(QStringLiteral("gtk-3.0/settings.ini"))};
}

// What the GTK theme says: GTK_THEME ("Adwaita:dark") first, then the settings files' dark
// preference or a theme whose name says dark ("Adwaita-dark", "Yaru-Dark").
std::optional<ColorScheme> fromGtkTheme() {
    const QString forced = qEnvironmentVariable("GTK_THEME");
    if (!forced.isEmpty())
        return forced.contains(QLatin1String("dark"), Qt::CaseInsensitive) ? ColorScheme::Dark
                                                                           : ColorScheme::Light;
    for (const QString& file : gtkSettingsFiles()) {
        if (!QFileInfo::exists(file))
            continue;
        QSettings settings(file, QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Settings"));
        const QString prefer = settings.value(QStringLiteral("gtk-application-prefer-dark-theme")).toString();
        const QString theme = settings.value(QStringLiteral("gtk-theme-name")).toString();
        if (prefer == QLatin1String("1") || prefer.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return ColorScheme::Dark;
        if (!theme.isEmpty())
            return theme.contains(QLatin1String("dark"), Qt::CaseInsensitive) ? ColorScheme::Dark
                                                                              : ColorScheme::Light;
    }
    return std::nullopt;
}
} // namespace

// Receives the portal's SettingChanged signal (a slot is needed for QtDBus) and watches GTK's
// settings files for desktops without a portal.
class PortalAppearanceWatcher : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(ColorScheme, const char*)>;
    explicit PortalAppearanceWatcher(Answer answer) : mAnswer(std::move(answer)) {}

    void Start() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            // The slot's argument type is looked up by its name, which needs it registered.
            qRegisterMetaType<QDBusVariant>();
            if (!bus.connect(PortalService, PortalPath, SettingsInterface, QStringLiteral("SettingChanged"),
                             this, SLOT(onSettingChanged(QString, QString, QDBusVariant))))
                qCWarning(logBundle).noquote()
                    << "Cannot follow the settings portal:" << bus.lastError().message();
            mPortal = readPortal(bus);
        }
        for (const QString& file : gtkSettingsFiles())
            if (QFileInfo::exists(file))
                mFiles.addPath(file);
        connect(&mFiles, &QFileSystemWatcher::fileChanged, this, [this](const QString& file) {
            // An editor that replaces the file ends the watch on it: watch the new one.
            if (QFileInfo::exists(file) && !mFiles.files().contains(file))
                mFiles.addPath(file);
            decide();
        });
        decide();
    }

private slots:
    void onSettingChanged(const QString& space, const QString& key, const QDBusVariant& value) {
        if (space != AppearanceNamespace || key != ColorSchemeKey)
            return;
        mPortalAnswered = true;
        mPortal = fromPortalValue(value.variant());
        decide();
    }

private:
    std::optional<ColorScheme> readPortal(QDBusConnection& bus) {
        // ReadOne is the current call; portals before version 2 know only Read.
        for (const QString& method : {QStringLiteral("ReadOne"), QStringLiteral("Read")}) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(PortalService, PortalPath, SettingsInterface, method);
            call << AppearanceNamespace << ColorSchemeKey;
            const QDBusMessage answer = bus.call(call, QDBus::Block, PortalTimeoutMs);
            if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()) {
                mPortalAnswered = true;
                return fromPortalValue(answer.arguments().constFirst());
            }
            // No portal at all (or no such setting): Read would fail the same way.
            if (answer.errorName() != QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
                break;
        }
        return std::nullopt;
    }

    void decide() {
        if (mPortal) {
            mAnswer(*mPortal, "portal");
        } else if (const auto gtk = fromGtkTheme()) {
            mAnswer(*gtk, "gtk");
        } else {
            mAnswer(ColorScheme::Light, mPortalAnswered ? "portal" : "none");
        }
    }

    Answer mAnswer;
    std::optional<ColorScheme> mPortal;
    bool mPortalAnswered = false;
    QFileSystemWatcher mFiles;
};

struct SystemAppearance::Watcher : PortalAppearanceWatcher {
    using PortalAppearanceWatcher::PortalAppearanceWatcher;
};

SystemAppearance::SystemAppearance(QObject* parent)
    : QObject(parent), mWatcher(std::make_unique<Watcher>(
                           [this](ColorScheme scheme, const char* source) { update(scheme, source); })) {
    mWatcher->Start();
    qCInfo(logBundle).noquote() << "System appearance:" << (mCurrent == ColorScheme::Dark ? "dark" : "light")
                                << "(from" << mSource << ")";
}

SystemAppearance::~SystemAppearance() = default;

void SystemAppearance::update(ColorScheme scheme, const char* source) {
    mSource = source;
    if (scheme == mCurrent)
        return;
    mCurrent = scheme;
    emit Changed(scheme);
}

} // namespace TessavinBundle::Platform

#include "system_appearance_linux.moc"
