#pragma once
// The page's zoom, as a browser gives it: Ctrl+plus (also Ctrl+= and Ctrl+Shift+=), Ctrl+minus and
// Ctrl+0 when the page leaves those keys to the window, and Ctrl+wheel over the page, in a
// browser's steps from 25% to 500%. The zoom is kept as the window's setting "zoom" (a whole
// percentage) and given back at the next start. With zoom off the page stays at 100%: the keys are
// left alone and Ctrl+wheel reaches the page without zooming it.

#include <functional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

class QWebEngineView;
class QWidget;

namespace TessavinBundle {

class PageZoom : public QObject {
    Q_OBJECT
public:
    using Read = std::function<QVariant(const QString& name, const QVariant& fallback)>;
    using Write = std::function<void(const QString& name, const QVariant& value)>;

    static constexpr int Smallest = 25;
    static constexpr int Largest = 500;
    static constexpr int Normal = 100;
    // The setting that keeps the zoom, in percent.
    static QString SettingName() { return QStringLiteral("zoom"); }

    // The next step above and below percent; a value between steps goes to the nearest step in
    // that direction. Bounded by Smallest and Largest.
    static int StepUp(int percent);
    static int StepDown(int percent);
    // A stored setting as a zoom: a whole number, bounded; Normal for anything else.
    static int FromSetting(const QVariant& stored);

    // Zooms the page in view; keys reach it through window (the engine hands the window the keys
    // its page did not take). read and write keep the zoom; without them it lasts this run only.
    PageZoom(QWebEngineView& view, QWidget& window, bool enabled, Read read = {}, Write write = {});
    ~PageZoom() override;

    bool Enabled() const { return mEnabled; }
    int Percent() const { return mPercent; }
    void ZoomIn();
    void ZoomOut();
    void Reset();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set(int percent);
    bool onKey(const QEvent& event);
    bool onWheel(const QEvent& event);
    void watchSurface(QObject* child);

    QPointer<QWebEngineView> mView;
    QPointer<QWidget> mWindow;
    bool mEnabled;
    Write mWrite;
    int mPercent = Normal;
    // Wheel turns too small for a step (a touchpad's), added up until they make one.
    int mWheelRest = 0;
};

} // namespace TessavinBundle
