#include "bundle/page_zoom.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QKeyEvent>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <QWheelEvent>
#include <QWidget>

namespace TessavinBundle {

namespace {
// A browser's zoom steps, in percent.
constexpr std::array ZoomSteps{25, 33, 50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200, 250, 300, 400, 500};
static_assert(ZoomSteps.front() == PageZoom::Smallest && ZoomSteps.back() == PageZoom::Largest);

// One notch of an ordinary mouse wheel.
constexpr int WheelNotch = 120;

// With zoom off: the engine zooms on a Ctrl+wheel the page did not take, so every one is taken
// as it starts on its way (a handler of the page that stopped it on the way would otherwise let
// the engine zoom); the page's handlers still receive it. In every frame: a wheel over a frame
// zooms the whole page.
constexpr auto KeepWheelFromZooming = R"(
window.addEventListener("wheel", (event) => { if (event.ctrlKey) event.preventDefault(); },
                        {capture: true, passive: false});
)";
} // namespace

int PageZoom::StepUp(int percent) {
    const auto* step = std::upper_bound(ZoomSteps.begin(), ZoomSteps.end(), percent);
    return step == ZoomSteps.end() ? Largest : *step;
}

int PageZoom::StepDown(int percent) {
    const auto* step = std::lower_bound(ZoomSteps.begin(), ZoomSteps.end(), percent);
    return step == ZoomSteps.begin() ? Smallest : *(step - 1);
}

int PageZoom::FromSetting(const QVariant& stored) {
    bool ok = false;
    const double value = stored.toString().trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return Normal;
    return int(std::clamp(std::round(value), double(Smallest), double(Largest)));
}

PageZoom::PageZoom(QWebEngineView& view, QWidget& window, bool enabled, Read read, Write write)
    : QObject(&view), mView(&view), mWindow(&window), mEnabled(enabled), mWrite(std::move(write)) {
    if (!mEnabled) {
        view.setZoomFactor(1.0);
        QWebEngineScript script;
        script.setName(QStringLiteral("tessavinbundle-zoom-off"));
        script.setSourceCode(QString::fromLatin1(KeepWheelFromZooming));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::ApplicationWorld);
        script.setRunsOnSubFrames(true);
        view.page()->scripts().insert(script);
        return;
    }
    if (read)
        mPercent = FromSetting(read(SettingName(), Normal));
    view.setZoomFactor(mPercent / 100.0);
    window.installEventFilter(this);
    // The engine draws the page on a child widget of the view, made anew at times (a new render
    // process): each one's wheel is watched.
    view.installEventFilter(this);
    for (QObject* child : view.children())
        watchSurface(child);
}

PageZoom::~PageZoom() = default;

void PageZoom::ZoomIn() {
    set(StepUp(mPercent));
}

void PageZoom::ZoomOut() {
    set(StepDown(mPercent));
}

void PageZoom::Reset() {
    set(Normal);
}

void PageZoom::set(int percent) {
    if (!mEnabled)
        return;
    percent = std::clamp(percent, Smallest, Largest);
    if (percent == mPercent)
        return;
    mPercent = percent;
    if (mView)
        mView->setZoomFactor(percent / 100.0);
    if (mWrite)
        mWrite(SettingName(), percent);
}

void PageZoom::watchSurface(QObject* child) {
    if (child != this)
        child->installEventFilter(this);
}

bool PageZoom::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
        return watched == mWindow && onKey(*event);
    case QEvent::Wheel:
        return watched != mWindow && watched != mView && onWheel(*event);
    case QEvent::ChildAdded:
        if (watched == mView)
            watchSurface(static_cast<QChildEvent*>(event)->child());
        return false;
    default:
        return false;
    }
}

bool PageZoom::onKey(const QEvent& event) {
    const auto& key = static_cast<const QKeyEvent&>(event);
    // Ctrl+Shift+= is Ctrl with Shift on the plus key; the keypad's keys count as the others.
    if ((key.modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) != Qt::ControlModifier)
        return false;
    switch (key.key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        ZoomIn();
        return true;
    case Qt::Key_Minus:
        ZoomOut();
        return true;
    case Qt::Key_0:
        Reset();
        return true;
    default:
        return false;
    }
}

bool PageZoom::onWheel(const QEvent& event) {
    const auto& wheel = static_cast<const QWheelEvent&>(event);
    if (!(wheel.modifiers() & Qt::ControlModifier))
        return false;
    const int delta = wheel.angleDelta().y();
    if ((delta > 0) != (mWheelRest > 0))
        mWheelRest = 0;
    mWheelRest += delta;
    for (; mWheelRest >= WheelNotch; mWheelRest -= WheelNotch)
        ZoomIn();
    for (; mWheelRest <= -WheelNotch; mWheelRest += WheelNotch)
        ZoomOut();
    // Taken: the engine would zoom again, by steps of its own.
    return true;
}

} // namespace TessavinBundle
