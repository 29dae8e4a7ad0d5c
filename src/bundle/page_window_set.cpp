/*
 * Keeps the second windows of an application: Open records a launch copied from the main viewer's
 * site and wiring and hooks that viewer's new-window requests, and each request that passes the
 * closed flag and the bound gets a SecondWindow whose own viewer is hooked in turn. Windows are
 * held through QPointer, so one deleted after Finished drops out of Windows and its number is free
 * again.
 */
#include "bundle/page_window_set.h"

#include <QWebEngineNewWindowRequest>
#include <QWebEngineView>

#include "bundle/viewer_wiring.h"
#include "core/log.h"
#include "desktop/desktop_services.h"

namespace TessavinBundle {

PageWindowSet::PageWindowSet(PageWindow& main, const TOTP& totp, const Project& project,
                             SecondWindow::CloseQuestion ask, int maxWindows)
    : mMain(main), mTotp(totp), mProject(project), mAsk(std::move(ask)), mMaxWindows(maxWindows) {}

PageWindowSet::~PageWindowSet() {
    for (const QPointer<SecondWindow>& window : mWindows)
        delete window.data();
}

void PageWindowSet::Open(ViewerWiring& main, SecondWindow::Launch launch) {
    // Before the main viewer shows a site no launch is recorded, and open refuses every request.
    if (!main.Viewer() || main.Viewer()->SiteShown().URL.isEmpty())
        return;
    launch.Site = main.Viewer()->SiteShown();
    launch.LoginItem = main.Desktop().LoginItem();
    launch.Rules = main.Rules();
    launch.Behaviours = main.Behaviours();
    mLaunch = std::move(launch);
    mMainWiring = &main;
    follow(*main.Viewer());
}

QList<SecondWindow*> PageWindowSet::Windows() const {
    QList<SecondWindow*> open;
    for (const QPointer<SecondWindow>& window : mWindows)
        if (window && !window->IsClosed())
            open.append(window.data());
    return open;
}

bool PageWindowSet::CancelClosing(bool appQuitting) {
    if (!mAsk)
        return false;
    for (SecondWindow* window : Windows())
        if (mAsk(*window, window->IsModified(), appQuitting))
            return true;
    return false;
}

void PageWindowSet::Close() {
    mClosed = true;
    for (SecondWindow* window : Windows())
        window->CloseNow();
}

void PageWindowSet::follow(HtmlViewer& viewer) {
    viewer.SetNewWindow(
        [this, &viewer](const QWebEngineNewWindowRequest& request) { return open(viewer, request); });
}

HtmlViewer* PageWindowSet::open(const HtmlViewer& opener, const QWebEngineNewWindowRequest& request) {
    if (mClosed || !mLaunch)
        return nullptr;
    // Pointers of windows already deleted are dropped here, so the list does not grow with every
    // window ever opened.
    std::erase_if(mWindows, [](const QPointer<SecondWindow>& window) { return window.isNull(); });
    // The main window counts toward the bound and windows already closed do not: with the bound at
    // 16, a request made while 15 second windows are open is refused, since 15 + 1 reaches 16.
    if (Windows().size() + 1 >= mMaxWindows) {
        qCWarning(logBundle).noquote()
            << "A page asked for a new window while the application has" << mMaxWindows
            << "open; none was opened for" << request.requestedUrl().toString(QUrl::RemoveUserInfo);
        return nullptr;
    }
    const QWidget* openerWindow = opener.WebView() ? opener.WebView()->window() : nullptr;
    auto* window = new SecondWindow(mMain, mTotp, mProject, *mLaunch, freeNumber(), mAsk, openerWindow);
    mWindows.emplace_back(window);
    // A size the page asked for (window.open's "width" and "height") is the window's, as in a browser.
    const QSize asked = request.requestedGeometry().size();
    if (request.destination() == QWebEngineNewWindowRequest::InNewDialog && !asked.isEmpty())
        window->resize(asked);
    connect(window, &SecondWindow::LinkPressed, mMainWiring, &ViewerWiring::LinkPressed);
    connect(window, &SecondWindow::Finished, window, &QObject::deleteLater);
    // A page of the new window opens further windows in its turn.
    follow(*window->Viewer());
    return window->Viewer();
}

int PageWindowSet::freeNumber() const {
    const QList<SecondWindow*> open = Windows();
    // Numbers start at 2, the main window being 1: with windows 2 and 4 open, 3 is returned.
    for (int number = 2;; ++number)
        if (std::none_of(open.cbegin(), open.cend(),
                         [number](SecondWindow* w) { return w->Number() == number; }))
            return number;
}

} // namespace TessavinBundle
