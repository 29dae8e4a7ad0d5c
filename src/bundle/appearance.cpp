#include "bundle/appearance.h"

#include <QApplication>
#include <QRegularExpression>
#include <QStyle>

#include "core/log.h"

namespace TessavinBundle {

namespace {
const QString Option = QStringLiteral("--appearance=");
const QByteArray EngineFlags = QByteArrayLiteral("QTWEBENGINE_CHROMIUM_FLAGS");
// The engine's preferred colour scheme: 0 dark, 1 light (as Blink numbers them).
const QRegularExpression EngineScheme(QStringLiteral("preferredColorScheme=(\\d)"));
} // namespace

std::optional<Platform::ColorScheme> Appearance::Forced(const QStringList& arguments) {
    std::optional<Platform::ColorScheme> forced;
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
    mLightPalette = QApplication::palette();
    // A platform theme that is dark already gives no light palette: the style's own is light.
    if (IsDarkPalette(mLightPalette))
        mLightPalette = QApplication::style()->standardPalette();
    if (const auto forced = Forced(arguments)) {
        mDark = *forced == Platform::ColorScheme::Dark;
        qCInfo(logBundle) << "Appearance forced:" << (mDark ? "dark" : "light");
    } else {
        mSystem = std::make_unique<Platform::SystemAppearance>();
        mDark = mSystem->Current() == Platform::ColorScheme::Dark;
        connect(mSystem.get(), &Platform::SystemAppearance::Changed, this,
                [this](Platform::ColorScheme scheme) { set(scheme == Platform::ColorScheme::Dark); });
    }
    mEngineDark = startEngineWith(mDark);
    applyPalette();
}

Appearance::~Appearance() = default;

bool Appearance::startEngineWith(bool dark) {
    QByteArray flags = qgetenv(EngineFlags.constData());
    const QRegularExpressionMatch own = EngineScheme.match(QString::fromLocal8Bit(flags));
    if (own.hasMatch())
        return own.captured(1) == QLatin1String("0");
    // Blink takes one list of its settings: a list the user gave gets the scheme added to it.
    static const QRegularExpression blinkSettings(QStringLiteral("--blink-settings=(\\S*)"));
    const QString text = QString::fromLocal8Bit(flags);
    const QString scheme =
        QStringLiteral("preferredColorScheme=") + (dark ? QLatin1Char('0') : QLatin1Char('1'));
    const QRegularExpressionMatch given = blinkSettings.match(text);
    QString updated;
    if (given.hasMatch())
        updated = QString(text).replace(
            given.capturedStart(1), given.capturedLength(1),
            given.captured(1).isEmpty() ? scheme : given.captured(1) + QLatin1Char(',') + scheme);
    else
        updated = (text.isEmpty() ? QString() : text + QLatin1Char(' ')) +
                  QStringLiteral("--blink-settings=") + scheme;
    qputenv(EngineFlags.constData(), updated.toLocal8Bit());
    return dark;
}

void Appearance::set(bool dark) {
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
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabledText);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x50, 0x53, 0x58));
    return palette;
}

} // namespace TessavinBundle
