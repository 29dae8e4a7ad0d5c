#pragma once
// The clipboard for the child's own pages: navigator.clipboard's writeText and readText (and
// document.execCommand's copy, cut and paste) work for scripts while the page is the site's own.
//
// The engine's switches for it hold for every frame of the page alike, and nothing in the engine
// tells which frame asks: a blank frame that a frame of another origin makes (or writes into)
// shares that origin, and its maker's script uses it before any script of ours runs there. So
// the switches are on only while the main frame shows the site and no frame outside the site has
// been asked for in its document. From the request for the first such frame (the engine takes
// the change on its next turn, while that request is still on its way) they are off for the whole
// page, the site's own scripts included, until the main frame has loaded a new document. The
// user's own paste (keys, the context menu) never needs them.

#include <QObject>
#include <QUrl>

class QWebEngineLoadingInfo;
class QWebEngineNavigationRequest;
class QWebEnginePage;

namespace TessavinBundle {

class PageClipboard : public QObject {
    Q_OBJECT
public:
    // Lives as long as page (its child).
    PageClipboard(QWebEnginePage& page, const QUrl& site);

    // Whether the page's scripts may use the clipboard now.
    bool Allowed() const;

    // Whether a frame showing url counts as the site's own: an address of the site, a blob of the
    // site's, or an about: document (which takes its maker's origin, a maker seen on its own).
    static bool IsOwnFrame(const QUrl& url, const QUrl& site);

private:
    void onNavigation(QWebEngineNavigationRequest& request);
    void onLoading(const QWebEngineLoadingInfo& loading);
    void onUrlChanged(const QUrl& url);
    void apply();

    QWebEnginePage& mPage;
    QUrl mSite;
    // The main frame shows the site.
    bool mMainOwn = true;
    // A frame of another origin may be in the page now.
    bool mForeignFrame = false;
    // The main frame is on its way to a new document, and whether a frame of another origin was
    // asked for since that began (those are the only ones the new document can hold).
    bool mMainLoading = false;
    bool mForeignSinceMain = false;
};

} // namespace TessavinBundle
