#include "bundle/full_screen.h"

#include <utility>

#include <QShortcut>
#include <QTimer>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>

#include "bridge/site_origin.h"
#include "core/log.h"

namespace TessavinBundle {

namespace {
// The sibling widget drawn right above widget, if any.
QWidget* siblingAbove(const QWidget& widget) {
    const QObjectList& siblings = widget.parentWidget()->children();
    for (qsizetype at = siblings.indexOf(&widget) + 1; at < siblings.size(); ++at)
        if (siblings[at]->isWidgetType())
            return static_cast<QWidget*>(siblings[at]);
    return nullptr;
}
} // namespace

FullScreen::FullScreen(QWebEngineView& view, QWidget& window, QUrl site)
    : QObject(&view), mView(&view), mWindow(&window), mSite(std::move(site)),
      mEscape(new QShortcut(QKeySequence(Qt::Key_Escape), &window)) {
    view.settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    connect(view.page(), &QWebEnginePage::fullScreenRequested, this,
            [this](QWebEngineFullScreenRequest request) { onRequest(request); });
    // Escape is the window's while the page is full screen: the page cannot keep the user there.
    mEscape->setContext(Qt::WindowShortcut);
    mEscape->setEnabled(false);
    connect(mEscape, &QShortcut::activated, this, &FullScreen::Leave);
}

FullScreen::~FullScreen() {
    delete mEscape;
}

void FullScreen::Leave() {
    // The engine leaves full screen and then asks the window to follow (onRequest).
    if (mView && IsOn())
        mView->page()->triggerAction(QWebEnginePage::ExitFullScreen);
}

void FullScreen::onRequest(QWebEngineFullScreenRequest& request) {
    if (!mView || !mWindow) {
        request.reject();
        return;
    }
    if (!request.toggleOn()) {
        request.accept();
        leave();
        return;
    }
    if (!IsInsideSite(request.origin(), mSite)) {
        qCInfo(logBundle).noquote() << "Full screen refused to" << request.origin().toString()
                                    << "(not the site's own page)";
        // The window stays as it is. The engine has no answer to a refusal: a rejected request
        // stays pending in the page and holds back every later one, the site's own included. So
        // the engine alone takes the request and leaves full screen at once.
        request.accept();
        QTimer::singleShot(0, this, [this] {
            if (mView && !IsOn())
                mView->page()->triggerAction(QWebEnginePage::ExitFullScreen);
        });
        return;
    }
    request.accept();
    enter();
}

void FullScreen::enter() {
    if (IsOn())
        return;
    QWidget& window = *mWindow;
    QWebEngineView& view = *mView;
    const QRect inWindow = view.geometry();
    mBefore = Before{window.windowState(), window.geometry(),
                     QMargins(inWindow.left(), inWindow.top(), window.width() - inWindow.right() - 1,
                              window.height() - inWindow.bottom() - 1),
                     inWindow != window.rect(), siblingAbove(view)};
    // The page covers the whole window, over whatever else the window shows.
    if (mBefore->ViewMoved)
        view.setGeometry(window.rect());
    view.raise();
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowFullScreen);
    window.show();
    if (mEscape)
        mEscape->setEnabled(true);
    emit Changed(true);
}

void FullScreen::leave() {
    if (!IsOn() || !mWindow)
        return;
    const Before before = *std::exchange(mBefore, std::nullopt);
    if (mEscape)
        mEscape->setEnabled(false);
    QWidget& window = *mWindow;
    // A window that was full screen already stays so.
    if (!before.State.testFlag(Qt::WindowFullScreen)) {
        window.setWindowState(before.State & ~Qt::WindowMinimized);
        if (!before.State.testFlag(Qt::WindowMaximized))
            window.setGeometry(before.Geometry);
    }
    if (mView && before.Above)
        mView->stackUnder(before.Above);
    // The view gets its gaps back once the window's own resize has been handled (an anchored view
    // follows the window from there); the window system may take its time to bring the window back.
    if (before.ViewMoved)
        QTimer::singleShot(0, this, [this, gaps = before.ViewGaps] {
            if (mView && mWindow && !IsOn())
                mView->setGeometry(mWindow->rect() - gaps);
        });
    emit Changed(false);
}

} // namespace TessavinBundle
