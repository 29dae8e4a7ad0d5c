#include "platform/system_appearance.h"

#include <functional>
#include <optional>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QPair>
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
// uint: 1 higher contrast, 0 no preference; uint: 1 reduced motion (newer portals).
const QString ContrastKey = QStringLiteral("contrast");
const QString ReducedMotionKey = QStringLiteral("reduced-motion");
// GNOME's own settings, which its portal also gives: what a portal without the keys above states.
const QString GnomeInterface = QStringLiteral("org.gnome.desktop.interface");
const QString GnomeAnimationsKey = QStringLiteral("enable-animations");
const QString GnomeA11yInterface = QStringLiteral("org.gnome.desktop.a11y.interface");
const QString GnomeHighContrastKey = QStringLiteral("high-contrast");
// A portal started on demand by the session gets this long to answer the first read; the
// application's first window waits on it.
constexpr int PortalTimeoutMs = 1500;

// The portal's color-scheme: 1 prefers dark, 2 prefers light, 0 (no preference) and anything
// else leave it to the theme.
QVariant unwrapped(QVariant value) {
    // Read (the older call) wraps the value in one more variant.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

std::optional<ColorScheme> fromPortalValue(QVariant value) {
    value = unwrapped(value);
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

// GTK's settings files' word on motion and contrast: gtk-enable-animations, and a high-contrast
// theme ("HighContrast", "HighContrastInverse").
DisplayPreferences fromGtkSettings() {
    DisplayPreferences preferences;
    bool animationsRead = false;
    bool themeRead = false;
    for (const QString& file : gtkSettingsFiles()) {
        if (!QFileInfo::exists(file))
            continue;
        QSettings settings(file, QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Settings"));
        const QVariant animations = settings.value(QStringLiteral("gtk-enable-animations"));
        if (!animationsRead && animations.isValid()) {
            const QString text = animations.toString().trimmed();
            preferences.ReducedMotion =
                text == QLatin1String("0") || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0;
            animationsRead = true;
        }
        const QString theme = settings.value(QStringLiteral("gtk-theme-name")).toString();
        if (!themeRead && !theme.isEmpty()) {
            preferences.MoreContrast = theme.contains(QLatin1String("HighContrast"), Qt::CaseInsensitive);
            themeRead = true;
        }
    }
    const QString forced = qEnvironmentVariable("GTK_THEME");
    if (!forced.isEmpty())
        preferences.MoreContrast = forced.contains(QLatin1String("HighContrast"), Qt::CaseInsensitive);
    return preferences;
}
} // namespace

// Receives the portal's SettingChanged signal (a slot is needed for QtDBus) and watches GTK's
// settings files for desktops without a portal.
class PortalAppearanceWatcher : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(ColorScheme, const char*)>;
    using PreferencesAnswer = std::function<void(DisplayPreferences)>;
    PortalAppearanceWatcher(Answer answer, PreferencesAnswer preferences)
        : mAnswer(std::move(answer)), mPreferencesAnswer(std::move(preferences)) {}

    void Start() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            // The slot's argument type is looked up by its name, which needs it registered.
            qRegisterMetaType<QDBusVariant>();
            if (!bus.connect(PortalService, PortalPath, SettingsInterface, QStringLiteral("SettingChanged"),
                             this, SLOT(onSettingChanged(QString, QString, QDBusVariant))))
                qCWarning(logBundle).noquote()
                    << "Cannot follow the settings portal:" << bus.lastError().message();
            if (const auto value = readPortal(bus, AppearanceNamespace, ColorSchemeKey))
                mPortal = fromPortalValue(*value);
            if (mPortalAnswered)
                for (const auto& [space, key] : preferenceKeys())
                    if (const auto value = readPortal(bus, space, key))
                        mPortalPreferences.insert(space + QLatin1Char('/') + key, unwrapped(*value));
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
        if (preferenceKeys().contains({space, key})) {
            mPortalPreferences.insert(space + QLatin1Char('/') + key, unwrapped(value.variant()));
            decide();
            return;
        }
        if (space != AppearanceNamespace || key != ColorSchemeKey)
            return;
        mPortalAnswered = true;
        mPortal = fromPortalValue(value.variant());
        decide();
    }

private:
    // The settings that say reduced motion and higher contrast, the portal's own first.
    static const QList<QPair<QString, QString>>& preferenceKeys() {
        static const QList<QPair<QString, QString>> keys{{AppearanceNamespace, ContrastKey},
                                                         {AppearanceNamespace, ReducedMotionKey},
                                                         {GnomeInterface, GnomeAnimationsKey},
                                                         {GnomeA11yInterface, GnomeHighContrastKey}};
        return keys;
    }

    std::optional<QVariant> readPortal(QDBusConnection& bus, const QString& space, const QString& key) {
        // ReadOne is the current call; portals before version 2 know only Read.
        const QStringList methods = mOnlyRead
                                        ? QStringList{QStringLiteral("Read")}
                                        : QStringList{QStringLiteral("ReadOne"), QStringLiteral("Read")};
        for (const QString& method : methods) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(PortalService, PortalPath, SettingsInterface, method);
            call << space << key;
            const QDBusMessage answer = bus.call(call, QDBus::Block, PortalTimeoutMs);
            if (answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()) {
                mPortalAnswered = true;
                return answer.arguments().constFirst();
            }
            // A portal that answers "not found" is there, without the setting.
            if (answer.errorName() == QLatin1String("org.freedesktop.portal.Error.NotFound"))
                mPortalAnswered = true;
            // No portal at all (or no such setting): Read would fail the same way.
            if (answer.errorName() != QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
                break;
            mOnlyRead = true;
        }
        return std::nullopt;
    }

    // The portal's keys first, GNOME's through the portal next, GTK's files last, each preference
    // on its own.
    DisplayPreferences preferences() const {
        DisplayPreferences preferences = fromGtkSettings();
        const auto portal = [this](const QString& space, const QString& key) {
            return mPortalPreferences.value(space + QLatin1Char('/') + key);
        };
        if (const QVariant motion = portal(AppearanceNamespace, ReducedMotionKey); motion.isValid())
            preferences.ReducedMotion = motion.toUInt() == 1;
        else if (const QVariant animations = portal(GnomeInterface, GnomeAnimationsKey); animations.isValid())
            preferences.ReducedMotion = !animations.toBool();
        if (const QVariant contrast = portal(AppearanceNamespace, ContrastKey); contrast.isValid())
            preferences.MoreContrast = contrast.toUInt() == 1;
        else if (const QVariant high = portal(GnomeA11yInterface, GnomeHighContrastKey); high.isValid())
            preferences.MoreContrast = high.toBool();
        return preferences;
    }

    void decide() {
        if (mPortal) {
            mAnswer(*mPortal, "portal");
        } else if (const auto gtk = fromGtkTheme()) {
            mAnswer(*gtk, "gtk");
        } else {
            mAnswer(ColorScheme::Light, mPortalAnswered ? "portal" : "none");
        }
        mPreferencesAnswer(preferences());
    }

    Answer mAnswer;
    PreferencesAnswer mPreferencesAnswer;
    std::optional<ColorScheme> mPortal;
    // The portal's preference settings it answered, by "namespace/key".
    QHash<QString, QVariant> mPortalPreferences;
    bool mPortalAnswered = false;
    bool mOnlyRead = false;
    QFileSystemWatcher mFiles;
};

struct SystemAppearance::Watcher : PortalAppearanceWatcher {
    using PortalAppearanceWatcher::PortalAppearanceWatcher;
};

SystemAppearance::SystemAppearance(QObject* parent)
    : QObject(parent), mWatcher(std::make_unique<Watcher>(
                           [this](ColorScheme scheme, const char* source) { update(scheme, source); },
                           [this](DisplayPreferences preferences) { updatePreferences(preferences); })) {
    mWatcher->Start();
    qCInfo(logBundle).noquote() << "System appearance:" << (mCurrent == ColorScheme::Dark ? "dark" : "light")
                                << "(from" << mSource << ")"
                                << (mPreferences.ReducedMotion ? "reduced motion" : "")
                                << (mPreferences.MoreContrast ? "more contrast" : "");
}

SystemAppearance::~SystemAppearance() = default;

void SystemAppearance::update(ColorScheme scheme, const char* source) {
    mSource = source;
    if (scheme == mCurrent)
        return;
    mCurrent = scheme;
    emit Changed(scheme);
}

void SystemAppearance::updatePreferences(DisplayPreferences preferences) {
    if (preferences == mPreferences)
        return;
    mPreferences = preferences;
    emit PreferencesChanged(preferences);
}

} // namespace TessavinBundle::Platform

#include "system_appearance_linux.moc"
