#pragma once
// What a bundle window's viewer is wired to: the HtmlViewer built in the window, whose events
// become the window's (the window shows with the page's first document and takes its title, with
// the unsaved mark; hashtags are told once each), the page's prefers-color-scheme kept to the
// application's appearance, the page services and the page's desktop (notifications, printing,
// clipboard, dropped files, start at login) attached to the page, the page's downloads (with the
// window's strip of them) and its camera, microphone and screen permissions, what a page expects
// of its window (zoom, find in page, full screen, a context menu that cannot break the
// application), and in a development run the reload when the page's files change.

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "bundle/html_viewer.h"
#include "core/json.h"

class QWebEngineLoadingInfo;
class QWebEnginePage;
class QWebEngineView;
class QWidget;

namespace TessavinBundle {

class DesktopServices;
class DownloadStrip;
class FindBar;
class FullScreen;
class MediaPermissions;
class PageContextMenu;
class PageDownloads;
class PageReloader;
class PageSite;
class PageWindow;
class PageZoom;
class Project;
class SettingsStore;

class ViewerWiring : public QObject {
    Q_OBJECT
public:
    // The window's SendMessage (a subclass's version is the one called).
    using Send = std::function<void(const QString& name, const Json& data)>;

    // desktop: the window's desktop services (the page site's), attached to the page with the
    // viewer; files dropped on the page are sent to it with send. lastHashtag is the window's own
    // record of the hashtag last told, which a subclass may read or reset.
    ViewerWiring(QWidget& window, DesktopServices& desktop, QString& lastHashtag, Send send);
    ~ViewerWiring() override;

    DesktopServices& Desktop() { return *mDesktop; }
    HtmlViewer* Viewer() const { return mViewer; }
    QWebEngineView* WebView() const { return mViewer ? mViewer->WebView() : nullptr; }

    // What the page's downloads and devices follow: the application's project, read when the page
    // is shown (SaveDownloadsWithoutAsking), and the store that remembers the user's answers about
    // devices. Without them downloads are asked about, and answers last as long as the window.
    struct PageRules {
        const TessavinBundle::Project* Application = nullptr;
        SettingsStore* Answers = nullptr;
    };
    void SetPageRules(PageRules rules) { mRules = rules; }
    const PageRules& Rules() const { return mRules; }
    // The page's downloads and permissions, once it is shown; null before.
    PageDownloads* Downloads() const;
    DownloadStrip* Strip() const;
    MediaPermissions* Devices() const;

    // What the window behaviours a page expects follow: the application's project (Zoom and
    // FindInPage, read when the viewer is built; without it both are on), the window whose settings
    // keep the page's zoom (without it the zoom lasts the run), and whether this is a development
    // run (whose context menu offers Reload and Inspect).
    struct PageBehaviours {
        const TessavinBundle::Project* Application = nullptr;
        PageWindow* Settings = nullptr;
        bool Development = false;
    };
    void SetPageBehaviours(PageBehaviours behaviours) { mBehaviours = behaviours; }
    const PageBehaviours& Behaviours() const { return mBehaviours; }
    // The page's zoom, find bar (null when the application turned it off), full screen and context
    // menu, once the viewer is built.
    PageZoom* Zoom() const;
    FindBar* Find() const;
    TessavinBundle::FullScreen* FullScreen() const;
    PageContextMenu* ContextMenu() const;

    // The window's mark of unsaved changes: "*" after the title. It goes when the main frame
    // loads a new document (a reload, another page) unless that document set it while loading.
    void SetModified(bool modified);

    // Builds the viewer in the window for site, with userAgent for all of its traffic.
    QWebEngineView& Build(const HtmlViewer::Site& site, const QString& userAgent);
    // The page follows the application's appearance from its first document on; a site with an
    // address gets the page's desktop and the page services, and starts loading unless loadSite
    // is false (a new window's page, which the engine fills from the page that opened it).
    void Show(PageSite& page, bool loadSite = true);
    // Development run: the page reloads, past the cache, whenever a file under folder changes.
    void ReloadOnChanges(const QString& folder);
    // The window has begun to close: nothing more is passed on and the page is not reloaded again.
    void Stop();
    // The window's closing steps: the desktop reports nothing more, page requests are dropped and
    // the viewer goes (see PageSite::Close).
    void Close(PageSite& page);

signals:
    // A document of the page has loaded, and the window shows.
    void Ready();
    // LinkPressed and HashtagChanged come once the navigation decision that saw them has
    // returned: a handler may open a dialog, whose event loop must not turn inside the web
    // engine's call.
    void LinkPressed(const QString& url);
    void HashtagChanged(const QString& hashtag);

private:
    void onDocumentComplete(const QString& url);
    void onTitleChanged(const QString& title);
    void onLoadingChanged(const QWebEngineLoadingInfo& loading);
    // Draws the mark; SetModified is the page's (or the window's) say.
    void showModified(bool modified);
    void onHashtagSeen(const QString& hashtag);
    void onPageFilesChanged();
    void attachWindowBehaviours(QWebEngineView& view);
    void attachDownloadsAndDevices(QWebEnginePage& page, PageSite& site);
    // Emits signal with value once the event loop turns, unless the window has begun to close by then.
    void later(void (ViewerWiring::*signal)(const QString&), const QString& value);

    QWidget& mWindow;
    QString& mLastHashtag;
    DesktopServices* mDesktop;
    QPointer<HtmlViewer> mViewer;
    QUrl mSite;
    std::unique_ptr<PageReloader> mReloader;
    bool mStopped = false;
    // Whether the mark was set since the main frame began loading its latest document.
    bool mMarkedWhileLoading = false;
    PageBehaviours mBehaviours;
    QPointer<PageZoom> mZoom;
    QPointer<FindBar> mFind;
    QPointer<TessavinBundle::FullScreen> mFullScreen;
    QPointer<PageContextMenu> mContextMenu;
    PageRules mRules;
    QPointer<PageDownloads> mDownloads;
    QPointer<DownloadStrip> mStrip;
    QPointer<MediaPermissions> mDevices;
};

} // namespace TessavinBundle
