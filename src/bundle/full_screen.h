#pragma once
// Full screen for the site's own pages: an element's requestFullscreen() makes the window full
// screen with the page's view over all of it; Escape or the page's exitFullscreen() gives the
// window back its state (maximised included), place and size, and the view its place in the
// window. A request of any other origin (a frame of another site) is refused.

#include <optional>

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QUrl>

class QShortcut;
class QWebEngineFullScreenRequest;
class QWebEngineView;
class QWidget;

namespace TessavinBundle {

class FullScreen : public QObject {
    Q_OBJECT
public:
    // For the pages of site in view, a child widget of window; goes with view.
    FullScreen(QWebEngineView& view, QWidget& window, QUrl site);
    ~FullScreen() override;

    bool IsOn() const { return mBefore.has_value(); }
    // Asks the page to leave full screen, as Escape does.
    void Leave();

signals:
    // The window has gone full screen for the page, or come back.
    void Changed(bool on);

private:
    void onRequest(QWebEngineFullScreenRequest& request);
    void enter();
    void leave();

    // What full screen changes, to be put back.
    struct Before {
        Qt::WindowStates State;
        QRect Geometry;
        // The view's place as gaps to the window's edges (the window may come back at another
        // size), and the sibling it was under.
        QMargins ViewGaps;
        bool ViewMoved = false;
        QPointer<QWidget> Above;
    };

    QPointer<QWebEngineView> mView;
    QPointer<QWidget> mWindow;
    QUrl mSite;
    QPointer<QShortcut> mEscape;
    std::optional<Before> mBefore;
};

} // namespace TessavinBundle
