/*
 * Decides whether the application looks light or dark, and carries the desktop's reduced-motion
 * and contrast preferences to both the widget palette and the web engine. The constructor takes a
 * scheme forced on the command line, or else follows SystemAppearance and its Changed signal. It
 * hands the starting scheme and preferences to the engine by appending Blink settings to
 * QTWEBENGINE_CHROMIUM_FLAGS, leaving any setting the user's flags already name, and records what
 * the engine ends up with. set and applyPalette switch the application palette between the saved
 * light palette and DarkPalette.
 */
#include "bundle/appearance.h"

#include <QApplication>
#include <QRegularExpression>
#include <QStyle>

#include "core/log.h"

namespace TessavinBundle {

namespace {
const QString Option = QStringLiteral("--appearance=");
const QByteArray EngineFlags = QByteArrayLiteral("QTWEBENGINE_CHROMIUM_FLAGS");
// Blink's settings, as it numbers their values: preferredColorScheme 0 dark, 1 light;
// preferredContrast 0 more, 1 less, 2 no preference; prefersReducedMotion true or false.
const QString SchemeSetting = QStringLiteral("preferredColorScheme");
const QString ContrastSetting = QStringLiteral("preferredContrast");
const QString MotionSetting = QStringLiteral("prefersReducedMotion");

// The value the engine's flags give a Blink setting; empty when they name none.
QString engineSetting(const QString& name) {
    // \w+ stops at a comma or space, so with flags "--blink-settings=preferredColorScheme=0,x=1"
    // this yields "0".
    const QRegularExpression given(name + QStringLiteral("=(\\w+)"));
    return given.match(QString::fromLocal8Bit(qgetenv(EngineFlags.constData()))).captured(1);
}

// Adds name=value to the engine's Blink settings. Blink takes one list of its settings: a list
// the user gave gets it added.
void addEngineSetting(const QString& name, const QString& value) {
    // (\S*) captures the whole list up to the next whitespace. For example, flags "--foo
    // --blink-settings=a=1" with b=2 become "--foo --blink-settings=a=1,b=2", and empty flags
    // become "--blink-settings=b=2".
    static const QRegularExpression blinkSettings(QStringLiteral("--blink-settings=(\\S*)"));
    const QString text = QString::fromLocal8Bit(qgetenv(EngineFlags.constData()));
    const QString setting = name + QLatin1Char('=') + value;
    const QRegularExpressionMatch given = blinkSettings.match(text);
    QString updated;
    if (given.hasMatch())
        updated = QString(text).replace(
            given.capturedStart(1), given.capturedLength(1),
            given.captured(1).isEmpty() ? setting : given.captured(1) + QLatin1Char(',') + setting);
    else
        updated = (text.isEmpty() ? QString() : text + QLatin1Char(' ')) +
                  QStringLiteral("--blink-settings=") + setting;
    qputenv(EngineFlags.constData(), updated.toLocal8Bit());
}
} // namespace

std::optional<Platform::ColorScheme> Appearance::Forced(const QStringList& arguments) {
    std::optional<Platform::ColorScheme> forced;
    // mid(1) skips the program name and "--" ends the scan. When the option repeats, the last
    // known value wins; an unknown value is warned about and keeps the earlier one.
    for (const QString& argument : arguments.mid(1)) {
        if (argument == QLatin1String("--"))
            break;
        if (!argument.startsWith(Option))
            continue;
        const QString value = argument.mid(Option.size());
        if (value == QLatin1String("dark"))
            forced = Platform::ColorScheme::Dark;
        else if (value == QLatin1String("light"))
            forced = Platform::ColorScheme::Light;
        else
            qCWarning(logBundle).noquote() << "Unknown appearance" << value << "- use light or dark.";
    }
    return forced;
}

Appearance::Appearance(const QStringList& arguments, QObject* parent) : QObject(parent) {
    // Taken before any dark palette is applied, so that a later switch to light can restore it.
    mLightPalette = QApplication::palette();
    // A platform theme that is dark already gives no light palette: the style's own is light.
    if (IsDarkPalette(mLightPalette))
        mLightPalette = QApplication::style()->standardPalette();
    // The desktop's reduced motion and contrast count also when the colours are forced.
    mSystem = std::make_unique<Platform::SystemAppearance>();
    // With a forced scheme, Changed is never connected, so desktop scheme changes never reach set.
    if (const auto forced = Forced(arguments)) {
        mForced = true;
        mDark = *forced == Platform::ColorScheme::Dark;
        qCInfo(logBundle) << "Appearance forced:" << (mDark ? "dark" : "light");
    } else {
        mDark = mSystem->Current() == Platform::ColorScheme::Dark;
        connect(mSystem.get(), &Platform::SystemAppearance::Changed, this,
                [this](Platform::ColorScheme scheme) { set(scheme == Platform::ColorScheme::Dark); });
    }
    mPreferences = mSystem->Preferences();
    connect(mSystem.get(), &Platform::SystemAppearance::PreferencesChanged, this,
            [this](Platform::DisplayPreferences preferences) {
                // An unchanged set of preferences is dropped, so a repeated signal neither logs
                // nor emits.
                if (preferences == mPreferences)
                    return;
                mPreferences = preferences;
                qCInfo(logBundle) << "Display preferences changed:"
                                  << (preferences.ReducedMotion ? "reduced motion," : "full motion,")
                                  << (preferences.MoreContrast ? "more contrast" : "usual contrast");
                emit PreferencesChanged(preferences);
            });
    // These may differ from mDark and mPreferences when the user's own flags already name a
    // setting, and in this file they are assigned only here.
    mEngineDark = startEngineWith(mDark);
    mEnginePreferences = startEngineWith(mPreferences);
    applyPalette();
}

Appearance::~Appearance() = default;

bool Appearance::startEngineWith(bool dark) {
    const QString own = engineSetting(SchemeSetting);
    // A user's own value wins: "0" is dark in Blink's numbering, and any other value counts as
    // light.
    if (!own.isEmpty())
        return own == QLatin1String("0");
    addEngineSetting(SchemeSetting, dark ? QStringLiteral("0") : QStringLiteral("1"));
    return dark;
}

Platform::DisplayPreferences Appearance::startEngineWith(Platform::DisplayPreferences preferences) {
    // The engine's own defaults are full motion and no contrast preference: only a preference the
    // desktop states is added.
    Platform::DisplayPreferences engine;
    const QString motion = engineSetting(MotionSetting);
    // A user's own value means reduced motion only when it is spelled "true" or "1".
    if (!motion.isEmpty())
        engine.ReducedMotion = motion == QLatin1String("true") || motion == QLatin1String("1");
    else if ((engine.ReducedMotion = preferences.ReducedMotion))
        addEngineSetting(MotionSetting, QStringLiteral("true"));
    const QString contrast = engineSetting(ContrastSetting);
    if (!contrast.isEmpty())
        engine.MoreContrast = contrast == QLatin1String("0");
    else if ((engine.MoreContrast = preferences.MoreContrast))
        addEngineSetting(ContrastSetting, QStringLiteral("0"));
    return engine;
}

void Appearance::set(bool dark) {
    // Returning on an unchanged scheme means the palette and Changed fire only on a real switch.
    if (dark == mDark)
        return;
    mDark = dark;
    qCInfo(logBundle) << "Appearance changed:" << (mDark ? "dark" : "light");
    applyPalette();
    emit Changed(mDark);
}

void Appearance::applyPalette() {
    QApplication::setPalette(mDark ? DarkPalette() : mLightPalette);
}

bool Appearance::IsDarkPalette(const QPalette& palette) {
    // A palette is dark when its window background is less light than its window text.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QPalette Appearance::DarkPalette() {
    // Greys with enough contrast for text, a blue accent as in light, dimmed disabled roles.
    QPalette palette;
    const QColor window(0x2b, 0x2d, 0x31);
    const QColor base(0x1e, 0x1f, 0x22);
    const QColor text(0xe8, 0xea, 0xed);
    const QColor disabledText(0x80, 0x84, 0x8a);
    const QColor accent(0x3d, 0x8b, 0xfd);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, disabledText);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x3a, 0x3d, 0x42));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(0xff, 0x6b, 0x6b));
    palette.setColor(QPalette::Light, QColor(0x4a, 0x4d, 0x52));
    palette.setColor(QPalette::Midlight, QColor(0x3f, 0x42, 0x47));
    palette.setColor(QPalette::Mid, QColor(0x30, 0x32, 0x36));
    palette.setColor(QPalette::Dark, QColor(0x18, 0x19, 0x1b));
    palette.setColor(QPalette::Shadow, Qt::black);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x8a, 0xb4, 0xf8));
    palette.setColor(QPalette::LinkVisited, QColor(0xc5, 0x8a, 0xf9));
    // The disabled text roles share the placeholder grey so that disabled widgets read as dimmed
    // against the dark window.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x50, 0x53, 0x58));
    return palette;
}

} // namespace TessavinBundle
