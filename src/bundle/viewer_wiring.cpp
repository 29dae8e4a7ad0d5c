/*
 * Builds the window's HtmlViewer and passes its events on: the first complete document shows the
 * window and raises Ready, a title change keeps the unsaved mark, and link presses and hashtag
 * changes are emitted from a queued call. Build must come before Show, because Show dereferences
 * mViewer. SetPageBehaviours must be called before Build, which reads it, and SetPageRules before
 * Show, which reads it. After Stop, the queued emits, document completion and the development
 * reload all do nothing.
 */
#include "bundle/viewer_wiring.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWidget>

#include "bridge/page_window.h"
#include "bundle/appearance.h"
#include "bundle/application.h"
#include "bundle/download_strip.h"
#include "bundle/find_bar.h"
#include "bundle/full_screen.h"
#include "bundle/media_permissions.h"
#include "bundle/page_appearance.h"
#include "bundle/page_context_menu.h"
#include "bundle/page_downloads.h"
#include "bundle/page_reloader.h"
#include "bundle/page_site.h"
#include "bundle/page_zoom.h"
#include "bundle/project.h"
#include "core/log.h"
#include "desktop/desktop_services.h"
#include "desktop/page_notifications.h"
#include "platform/folders.h"

namespace TessavinBundle {

ViewerWiring::ViewerWiring(QWidget& window, DesktopServices& desktop, QString& lastHashtag, Send send)
    : mWindow(window), mLastHashtag(lastHashtag), mDesktop(&desktop) {
    // Files dropped on the page reach it with their paths, after its own drop handling.
    connect(mDesktop, &DesktopServices::FilesDropped, this,
            [send = std::move(send)](const QStringList& paths) {
                // The dropped paths become a JSON array of strings, so two files give {"paths":
                // ["/a/x.txt", "/b/y.png"]} under the message name "filesDropped".
                Json list = Json::array();
                for (const QString& path : paths)
                    list.push_back(path.toStdString());
                send(QStringLiteral("filesDropped"), Json{{"paths", std::move(list)}});
            });
}

ViewerWiring::~ViewerWiring() = default;

QWebEngineView& ViewerWiring::Build(const HtmlViewer::Site& site, const QString& userAgent) {
    // Stored before attachWindowBehaviours, which hands it to FullScreen, and before Show, which
    // skips the desktop, services and load when it is empty.
    mSite = site.URL;
    // Parented to the window, so the viewer is deleted with it; mViewer is a QPointer and reads
    // null afterwards.
    mViewer = new HtmlViewer(&mWindow, site, userAgent);
    connect(mViewer, &HtmlViewer::DocumentComplete, this, &ViewerWiring::onDocumentComplete);
    connect(mViewer, &HtmlViewer::TitleChanged, this, &ViewerWiring::onTitleChanged);
    // Re-emitted through later so that a handler never runs inside the engine's navigation call.
    connect(mViewer, &HtmlViewer::LinkPressed, this,
            [this](const QString& url) { later(&ViewerWiring::LinkPressed, url); });
    connect(mViewer, &HtmlViewer::HashtagSeen, this, &ViewerWiring::onHashtagSeen);
    connect(mViewer->Page(), &QWebEnginePage::loadingChanged, this, &ViewerWiring::onLoadingChanged);
    // The behaviours are read once, here; setting them after Build has no effect on this viewer.
    attachWindowBehaviours(*mViewer->WebView());
    return *mViewer->WebView();
}

PageZoom* ViewerWiring::Zoom() const {
    return mZoom;
}

FindBar* ViewerWiring::Find() const {
    return mFind;
}

TessavinBundle::FullScreen* ViewerWiring::FullScreen() const {
    return mFullScreen;
}

PageContextMenu* ViewerWiring::ContextMenu() const {
    return mContextMenu;
}

void ViewerWiring::attachWindowBehaviours(QWebEngineView& view) {
    const TessavinBundle::Project* project = mBehaviours.Application;
    PageZoom::Read read;
    PageZoom::Write write;
    // Without a settings window, read and write stay empty functions and the zoom is not kept past
    // the run.
    if (PageWindow* settings = mBehaviours.Settings) {
        read = [settings](const QString& name, const QVariant& fallback) {
            return settings->PageSettingRead(name, fallback.toString());
        };
        write = [settings](const QString& name, const QVariant& value) {
            settings->PageSettingWrite(name, value.toString());
        };
    }
    // Zoom, and find below, are on when there is no project, or when the project turns them on.
    mZoom = new PageZoom(view, mWindow, !project || project->Zoom, std::move(read), std::move(write));
    if (!project || project->FindInPage)
        mFind = new FindBar(view, mWindow);
    mFullScreen = new TessavinBundle::FullScreen(view, mWindow, mSite);
    mContextMenu = new PageContextMenu(view, mBehaviours.Development);
}

void ViewerWiring::Show(PageSite& page, bool loadSite) {
    // The page's prefers-color-scheme follows the application's appearance, from its first document.
    if (auto* app = Application::Instance()) {
        TessavinBundle::Appearance& appearance = app->Appearance();
        QWebEnginePage& shown = *mViewer->WebView()->page();
        // Applied before the first document loads, so its first paint already has the right
        // scheme; the connection's context is mViewer, so it ends with the viewer.
        PageAppearance::Apply(shown, appearance.EngineIsDark(), appearance.IsDark());
        connect(&appearance, &Appearance::Changed, mViewer, [&shown, &appearance](bool dark) {
            PageAppearance::Apply(shown, appearance.EngineIsDark(), dark);
        });
    }
    // A site without an address gets only the appearance: no desktop, page services, downloads,
    // permissions or load.
    if (mSite.isEmpty())
        return;
    mDesktop->Attach(*mViewer->WebView(), mSite);
    // The page's notifications name the application, with the icon of its desktop entry, which
    // its package names after the application's identifier.
    if (PageNotifications* notifications = mDesktop->Notifications()) {
        const auto& login = mDesktop->LoginItem();
        // The login item's id names the desktop entry only when the application has no desktop
        // file name; otherwise the entry is left empty.
        const QString entry = QGuiApplication::desktopFileName().isEmpty() && login ? login->Id : QString();
        notifications->SetSender(Platform::DesktopNotifications::SenderOf(
            Application::Instance() ? Application::Instance()->DisplayName() : QString(), entry));
    }
    page.Attach(*mViewer, mSite);
    attachDownloadsAndDevices(*mViewer->WebView()->page(), page);
    if (loadSite)
        mViewer->Load();
}

PageDownloads* ViewerWiring::Downloads() const {
    return mDownloads;
}

DownloadStrip* ViewerWiring::Strip() const {
    return mStrip;
}

MediaPermissions* ViewerWiring::Devices() const {
    return mDevices;
}

void ViewerWiring::attachDownloadsAndDevices(QWebEnginePage& shown, PageSite& site) {
    PageDownloads::Options options;
    // Read at Show time; with no project in the rules every download is asked about.
    options.SaveWithoutAsking = mRules.Application && mRules.Application->SaveDownloadsWithoutAsking;
    options.Folder = Platform::StandardFolderPath(Platform::StandardFolder::Downloads);
    mDownloads = new PageDownloads(shown, mSite, options);
    // A download of another origin is offered as a link that leaves the site is.
    connect(mDownloads, &PageDownloads::LinkPressed, this,
            [this](const QString& url) { later(&ViewerWiring::LinkPressed, url); });
    // A repeated Show replaces the strip instead of adding a second one; the first time mStrip is
    // null and the delete does nothing.
    delete mStrip;
    mStrip = new DownloadStrip(mWindow, *mDownloads);
    const QString application = Application::Instance() ? Application::Instance()->DisplayName()
                                                        : QCoreApplication::applicationName();
    // A null store makes the device answers last only as long as the window.
    site.DeviceAnswers().UseStore(mRules.Answers);
    mDevices = new MediaPermissions(shown, mSite, site.DeviceAnswers(), application, &mWindow);
}

void ViewerWiring::ReloadOnChanges(const QString& folder) {
    mReloader = std::make_unique<PageReloader>(folder);
    connect(mReloader.get(), &PageReloader::Changed, this, &ViewerWiring::onPageFilesChanged);
}

void ViewerWiring::Stop() {
    mStopped = true;
}

void ViewerWiring::Close(PageSite& page) {
    mDesktop->Close();
    page.Close(mViewer);
}

void ViewerWiring::onDocumentComplete(const QString& url) {
    // After Stop the window is not shown again and Ready is not raised.
    if (mStopped)
        return;
    // Logged only while the window is still hidden, which in practice means the first completed
    // document.
    if (mWindow.isHidden())
        qCInfo(logTiming, "first document complete: %s", qPrintable(url));
    mWindow.show();
    emit Ready();
}

void ViewerWiring::onTitleChanged(const QString& title) {
    mWindow.setWindowTitle(title);
    // A new title drops the appended placeholder, so a window already marked gets it back.
    if (mWindow.isWindowModified())
        showModified(true);
}

void ViewerWiring::SetModified(bool modified) {
    // Any say from the page, even clearing the mark, counts as the new document's own, so the
    // load's end leaves it alone.
    mMarkedWhileLoading = true;
    showModified(modified);
}

void ViewerWiring::onLoadingChanged(const QWebEngineLoadingInfo& loading) {
    switch (loading.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        // A new main document starts loading; marks from before no longer count as its own.
        mMarkedWhileLoading = false;
        break;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        // Cancelled (a link out of the site, a download, an answer without content): the
        // document is the one that was there.
        break;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
    case QWebEngineLoadingInfo::LoadFailedStatus:
        // A new main document (the page's, or the engine's error page): the old one's state, its
        // unsaved changes included, went with it. A part after "#" changed within a document
        // loads nothing; a mark set while the new document loaded is that document's own.
        if (!mMarkedWhileLoading && mWindow.isWindowModified())
            showModified(false);
        break;
    }
}

void ViewerWiring::showModified(bool modified) {
    // The mark is drawn where the title holds the placeholder "[*]"; a literal "[*]" in the
    // title is written doubled so that it stays text.
    const QString placeholder = QStringLiteral("[*]");
    const QString title = mWindow.windowTitle();
    // Example: "Notes [*] draft" becomes "Notes [*][*] draft[*]". A title that already ends with
    // the placeholder is left as it is, so marking twice adds nothing.
    if (modified && !title.endsWith(placeholder))
        mWindow.setWindowTitle(QString(title).replace(placeholder, QStringLiteral("[*][*]")) + placeholder);
    mWindow.setWindowModified(modified);
}

void ViewerWiring::onHashtagSeen(const QString& hashtag) {
    // Compared without regard to case: "#Top" after "#top" is not reported.
    if (hashtag.compare(mLastHashtag, Qt::CaseInsensitive) == 0)
        return;
    // Recorded before the queued emit, so the same hashtag seen again before the loop turns is
    // dropped.
    mLastHashtag = hashtag;
    later(&ViewerWiring::HashtagChanged, hashtag);
}

void ViewerWiring::later(void (ViewerWiring::*signal)(const QString&), const QString& value) {
    QMetaObject::invokeMethod(
        this,
        [this, signal, value] {
            // Checked when the event loop runs the call rather than when it was queued, so a Stop
            // in between suppresses the emit.
            if (!mStopped)
                emit(this->*signal)(value);
        },
        Qt::QueuedConnection);
}

void ViewerWiring::onPageFilesChanged() {
    // mViewer is null before Build and after the window has deleted the viewer.
    if (mStopped || !mViewer)
        return;
    qCInfo(logBundle).noquote() << "Development run: the page's files changed; reloading"
                                << mViewer->WebView()->url().toString();
    // Past the cache, so that every changed file comes fresh.
    mViewer->WebView()->triggerPageAction(QWebEnginePage::ReloadAndBypassCache);
}

} // namespace TessavinBundle
