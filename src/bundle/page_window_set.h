#pragma once
// The windows a bundle application's pages open beside its main window: a page of the site that
// asks for a new window (window.open, a link with target="_blank") gets a SecondWindow of the
// application, which the engine fills from the page that asked; that page stays as it was. Every
// window uses the running child and the application's launch. The number of windows is bounded;
// a request past the bound opens nothing, with a log line.

#include <vector>

#include <QList>
#include <QObject>
#include <QPointer>

#include "bundle/second_window.h"

class QWebEngineNewWindowRequest;

namespace TessavinBundle {

class ViewerWiring;

class PageWindowSet : public QObject {
    Q_OBJECT
public:
    // The most windows the application has open at once, the main window among them: enough for
    // any page's use, few enough that a page opening windows in a loop cannot flood the desktop.
    static constexpr int DefaultMaxWindows = 16;

    // main, totp and project are the main window's (see SecondWindow); ask decides each window's
    // close.
    PageWindowSet(PageWindow& main, const TOTP& totp, const Project& project, SecondWindow::CloseQuestion ask,
                  int maxWindows = DefaultMaxWindows);
    ~PageWindowSet() override;

    // From now on the pages of main's viewer, and of every window opened from them, open windows
    // of the site, made with launch. A link out of the site in one of them is main's LinkPressed.
    void Open(ViewerWiring& main, SecondWindow::Launch launch);

    // The windows open now, in the order they were opened.
    QList<SecondWindow*> Windows() const;

    // Asks each open window whether it may close; true when one of them is kept open.
    bool CancelClosing(bool appQuitting);
    // Closes every window without asking, and opens none from now on: the main window closes.
    void Close();

private:
    HtmlViewer* open(const HtmlViewer& opener, const QWebEngineNewWindowRequest& request);
    void follow(HtmlViewer& viewer);
    // The lowest window number no open window has (the main window is 1).
    int freeNumber() const;

    PageWindow& mMain;
    const TOTP& mTotp;
    const Project& mProject;
    SecondWindow::CloseQuestion mAsk;
    const int mMaxWindows;
    std::optional<SecondWindow::Launch> mLaunch;
    QPointer<ViewerWiring> mMainWiring;
    bool mClosed = false;
    std::vector<QPointer<SecondWindow>> mWindows;
};

} // namespace TessavinBundle
