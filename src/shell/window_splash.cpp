#include "shell/window_splash.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QShowEvent>

#include "bundle/appearance.h"
#include "bundle/application.h"
#include "shell/pictures.h"
#include "update/updater.h"
#include "widgets/edge_anchor.h"

using TessavinBundle::EdgeAnchor;

namespace {
constexpr QColor BackgroundColour(0x00, 0x73, 0xFF);
// In dark appearance: a deep blue of the same hue, with light text on it.
constexpr QColor DarkBackgroundColour(0x0A, 0x2A, 0x5E);
constexpr int ProgressMaximum = 100;
// The status line's text size: 24 points as the layout was drawn, one point to a
// device-independent pixel (a 96-dpi desktop would otherwise draw it a third larger than the
// line is wide). A longer status shrinks until it fits, down to the smallest size.
constexpr int StatusTextSize = 24;
constexpr int SmallestStatusTextSize = 10;
} // namespace

windowSplash::windowSplash() : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint) {
    resize(544, 272);
    setMinimumSize(64, 64);
    setMaximumSize(32000, 32000);
    setAutoFillBackground(true);
    setWindowIcon(Picture::Named(QStringLiteral("logo_50x50")).Icon());

    canvasBackdrop = new Canvas(this);
    canvasBackdrop->setObjectName(QStringLiteral("canvasBackdrop"));
    canvasBackdrop->setGeometry(0, 0, 544, 272);
    EdgeAnchor::Attach(canvasBackdrop, Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge);
    canvasBackdrop->Paint = [this](QPainter& painter) { canvasBackdrop_Paint(painter); };

    canvasLogo = new Canvas(canvasBackdrop);
    canvasLogo->setObjectName(QStringLiteral("canvasLogo"));
    canvasLogo->setGeometry(65, 76, 414, 87);
    canvasLogo->SetBackdrop(&Picture::Named(QStringLiteral("logo_light_full400")));

    labelStatus = new QLabel(QStringLiteral("Loading..."), canvasBackdrop);
    labelStatus->setObjectName(QStringLiteral("labelStatus"));
    labelStatus->setGeometry(65, 155, 414, 49);
    QFont font = QApplication::font();
    font.setPixelSize(StatusTextSize);
    font.setBold(true);
    labelStatus->setFont(font);
    labelStatus->setAlignment(Qt::AlignCenter);
    labelStatus->setAutoFillBackground(false);
    labelStatus->setWordWrap(false);
    labelStatus->setTextFormat(Qt::PlainText);
    labelStatus->setTextInteractionFlags(Qt::NoTextInteraction);

    progress = new QProgressBar(canvasBackdrop);
    progress->setObjectName(QStringLiteral("progress"));
    progress->setGeometry(65, 201, 414, 20);
    progress->setRange(0, ProgressMaximum);
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->setAccessibleName(QStringLiteral("Progress"));
    progress->hide();
    // A screen reader reads the window by its name and the status as its description.
    setAccessibleName(QStringLiteral("%1 is starting").arg(QApplication::applicationName()));
    setAccessibleDescription(labelStatus->text());
    applyColours();
    // The application's appearance changes while the window is up: its own colours follow.
    if (auto* app = TessavinBundle::Application::Instance())
        connect(&app->Appearance(), &TessavinBundle::Appearance::Changed, this, &windowSplash::applyColours);
}

void windowSplash::applyColours() {
    const bool dark = TessavinBundle::Appearance::IsDarkPalette(QApplication::palette());
    QPalette colours = QApplication::palette();
    colours.setColor(QPalette::Window, dark ? DarkBackgroundColour : BackgroundColour);
    setPalette(colours);
    QPalette text = QApplication::palette();
    text.setColor(QPalette::WindowText, dark ? QColor(Qt::white) : QColor(Qt::black));
    labelStatus->setPalette(text);
    canvasBackdrop->update();
}

windowSplash::~windowSplash() = default;

QString windowSplash::Status() const {
    return labelStatus->text();
}

void windowSplash::SetStatus(const QString& text) {
    labelStatus->setText(text);
    fitStatus();
    setAccessibleDescription(text); // raises the change a screen reader announces
}

void windowSplash::fitStatus() {
    QFont font = labelStatus->font();
    font.setPixelSize(StatusTextSize);
    const QString text = labelStatus->text();
    const int room = labelStatus->width();
    while (font.pixelSize() > SmallestStatusTextSize && QFontMetrics(font).horizontalAdvance(text) > room)
        font.setPixelSize(font.pixelSize() - 1);
    labelStatus->setFont(font);
}

double windowSplash::StatusValue() const {
    if (progress->maximum() == 0)
        return TessavinBundle::IndeterminateProgress;
    return progress->value();
}

void windowSplash::SetStatusValue(double value) {
    // NaN compares false, so it counts as "no value" like a negative one.
    const bool hasValue = value >= 0;
    if (TessavinBundle::IsIndeterminate(value)) {
        // A download of unknown length: a busy bar rather than a percentage.
        progress->setRange(0, 0);
    } else {
        progress->setRange(0, ProgressMaximum);
        if (hasValue)
            progress->setValue(int(std::min(value, double(ProgressMaximum))));
        else
            progress->reset(); // reads -1 until the next value; a bar given -1 would keep its old one
    }
    if (progress->isHidden() == hasValue)
        progress->setVisible(hasValue);
}

QRectF windowSplash::CoverRect(const QSizeF& area, const QSizeF& picture) {
    if (picture.width() <= 0 || picture.height() <= 0)
        return {};
    const double scale = std::max(area.width() / picture.width(), area.height() / picture.height());
    const double w = picture.width() * scale;
    const double h = picture.height() * scale;
    return {(area.width() - w) / 2, (area.height() - h) / 2, w, h};
}

QPoint windowSplash::CentredPosition(const QRect& screen, const QSize& window) {
    const double left = screen.left() + (screen.width() - window.width()) / 2.0;
    const double top = screen.top() + (screen.height() - window.height()) / 2.0;
    return {int(std::trunc(left)), int(std::trunc(top))};
}

void windowSplash::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (opened || event->spontaneous())
        return;
    opened = true;
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (!screens.isEmpty())
        move(CentredPosition(screens.first()->geometry(), size()));
}

void windowSplash::canvasBackdrop_Paint(QPainter& painter) {
    const Picture& background = Picture::Named(QStringLiteral("v4_bg"));
    background.Draw(painter, CoverRect(canvasBackdrop->size(), background.Size()));
    // Dark appearance dims the picture, so that the light text stands out and the window does
    // not glare among dark ones.
    if (TessavinBundle::Appearance::IsDarkPalette(palette()))
        painter.fillRect(canvasBackdrop->rect(), QColor(0x05, 0x14, 0x30, 150));
}
