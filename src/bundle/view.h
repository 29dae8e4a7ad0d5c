#pragma once
// The bundle window: owns the project record, the settings store, the TOTP instance, the
// loader thread, the HTML viewer and the heartbeat timer of one bundle application.
// Applications subclass it and implement the events they care about.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include "bridge/page_services.h"
#include "bundle/child_launcher.h"
#include "bundle/heartbeat.h"
#include "bundle/html_viewer.h"
#include "bundle/load_sequence.h"
#include "bundle/loader_thread.h"
#include "bundle/page_site.h"
#include "bundle/project.h"
#include "core/json.h"
#include "settings/settings_store.h"
#include "totp/totp.h"

#include <QWebEngineView>

class QJsonArray;
class QWebEngineNewWindowRequest;

namespace TessavinBundle {

class PageReloader;
class DesktopServices;

class View : public QWidget, private PageWindow {
    Q_OBJECT
public:
    enum LoadStates : qint64 {
        LoadingVersionData = LoadState::LoadingVersionData,
        UpdatingApplication = LoadState::UpdatingApplication,
        CopyingApplication = LoadState::CopyingApplication,
        LaunchingApplication = LoadState::LaunchingApplication,
        BuildingView = LoadState::BuildingView,
        Complete = LoadState::Complete,
    };

    // Uses the host application's resources folder; raises "Failed to locate resource
    // directory." when it is missing, before any window comes into being.
    View();
    ~View() override;

    bool HeartbeatEnabled() const { return mHeartbeatEnabled; }
    void SetHeartbeatEnabled(bool enabled);
    LoadStates LoadingState() const { return mState; }
    double LoadingStateValue() const { return mStateValue; }
    TessavinBundle::Project& Project() { return mProject; }
    const TessavinBundle::Project& Project() const { return mProject; }
    // The user-agent text of all the host's HTTP traffic, computed once at construction.
    const QString& UserAgent() const { return mUserAgent; }

    // The window's mark of unsaved changes (the page sets it); shown as "*" after the title.
    bool IsModified() const { return isWindowModified(); }
    void SetModified(bool modified);

    // The part after "#" of the last URL the viewer went to inside the site.
    QString LastHashtag;

    // Closes the window through its closing steps, which ends the application.
    virtual void Quit();
    // Posts a named message with JSON data to the application at the window's base URL.
    virtual void SendMessage(const QString& name, const Json& data);
    // The stored text of a setting, or defaultValue.
    virtual QVariant SettingRead(const QString& name, const QVariant& defaultValue);
    virtual void SettingWrite(const QString& name, const QVariant& value);

    // Timings a window may shorten before loading starts (tests do): the child's readiness
    // wait and the heartbeat's period.
    struct Timings {
        ReadinessTiming Readiness;
        std::chrono::milliseconds HeartbeatInterval = TessavinBundle::Heartbeat::DefaultInterval;
    };
    // Set before loading starts: from Opening, or right after construction.
    Timings& LoadTimings() { return mTimings; }
    // The window's heartbeat: its period, whether it runs, and each finished beat.
    TessavinBundle::Heartbeat& HeartbeatMonitor() { return heartbeat; }

    // A development run (`--dev`, DevelopmentMode): the child runs from childFolder as it stands,
    // the data are kept in "<BundleID>-dev", and the page reloads when a file under the folder's
    // www/ changes. Set before loading starts; empty: an ordinary run.
    void SetDevelopmentFolder(const QString& childFolder) { developmentFolder = childFolder; }
    const QString& DevelopmentFolder() const { return developmentFolder; }

protected:
    // For hosts that keep their resources elsewhere than the platform's place.
    explicit View(const QString& resourceFolder);

    // Events for the subclass. Unimplemented ones count as returning false.
    virtual bool CancelClosing(bool /*appQuitting*/) { return false; }
    virtual void Closing() {}
    virtual void HashtagChanged(const QString& /*hashtag*/) {}
    virtual bool HeartbeatFailed(qint64 /*secondsSinceFirstFailure*/) { return false; }
    virtual void LinkPressed(const QString& /*url*/) {}
    virtual void LoadStatusChanged() {}
    virtual void MessageReceived(const QString& /*name*/, const Json& /*parameters*/) {}
    virtual void Opening() {}
    // Items a start asked the application to open, in order: URLs of the project's URLSchemes as
    // given and absolute paths of existing files. Raised once the page has made its session
    // handshake (so that a message sent from here reaches it); this start's own command line
    // comes first, then each later start's.
    virtual void OpenRequested(const QStringList& /*items*/) {}
    virtual void PositionViewer(QWebEngineView* /*viewer*/) {}
    virtual void Ready() {}
    virtual void Resized() {}
    virtual void Resizing() {}

    // For subclasses and diagnostics.
    QString DataPath() const { return dataPath; }
    QString BaseURL() const { return URL; }
    QWebEngineView* Viewer() const { return viewer ? viewer->WebView() : nullptr; }
    bool IsRemote() const { return isRemote; }

    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct CheckedFolder {
        QString Path;
    };
    View(CheckedFolder resourceFolder);

    // Where the window is in its life: loading, open, asked to close, closed.
    enum class Lifecycle { Opening, Open, Closing, Closed };

    [[noreturn]] static void raiseException(const QString& message);
    static CheckedFolder checkedResourceFolder(const QString& folder);

    // Identification
    QString getUserAgent() const;
    std::string getSystemData() const;

    // Opening, load sequence and records
    void onOpening();
    void onLoaderMessage(const LoaderRecord& record);
    void onLoaderFailed(const QString& message);
    // A host update was downloaded: opened with the desktop, it closes the window.
    void onHostUpdateReady(const QString& file);
    void buildViewer(const LoadResult& loaded);

    SettingsStore& connectedSettings();
    // SettingWrite, for the window's remembered geometry.
    std::function<void(const QString&, const QVariant&)> settingWriter();
    void applicationKill();

    // Viewer and heartbeat handlers
    bool onHeartbeatFailed(qint64 seconds);
    void onViewerDocumentComplete(const QString& url);
    void onViewerTitleChanged(const QString& title);
    void onViewerHashtag(const QString& hashtag);
    // Runs a subclass event once the current page request or navigation decision has returned:
    // the event may open a dialog, which must not turn the event loop inside the web engine's call.
    void raiseLater(std::function<void()> event);

    // What the page services ask of the window: its own setting methods (so that a subclass's
    // versions are the ones called), the unsaved mark, quit, the application's own methods, and
    // the widget that window verbs act on.
    QVariant PageSettingRead(const QString& name, const QString& fallback) override;
    void PageSettingWrite(const QString& name, const QString& value) override;
    void PageSetModified(bool modified) override;
    void PageQuit(int exitCode) override;
    void PageMessage(const QString& name, const Json& parameters) override;
    QWidget& PageWidget() override;
    void PageSessionStarted() override;
    // Takes the application's waiting open requests; raises OpenRequested once the page can hear.
    void takeOpenRequests();
    // The page's quit: ends the application with exitCode through the closing steps.
    void quitWith(int exitCode);

    // Window events
    bool cancelClosing(bool appQuitting);
    void closing();
    void onResized(bool live);
    bool isClosing() const { return mLifecycle >= Lifecycle::Closing; }

    // Store behind the public properties
    bool mHeartbeatEnabled = true;
    TessavinBundle::Project mProject;
    LoadStates mState = LoadingVersionData;
    double mStateValue = 0;
    QString mUserAgent;
    Timings mTimings;
    Lifecycle mLifecycle = Lifecycle::Opening;

    // The application's configuration as last read; unset in remote mode.
    std::optional<Json> appConfig;
    QString dataPath;
    SettingsStore dbSettings;
    bool isRemote = false;
    int quitStatus = 0;
    QString resourceFolder;
    TOTP totpInstance;
    QString URL;

    // Items to open, kept until the page has made its session handshake.
    QStringList waitingOpenItems;
    bool pageSessionStarted = false;

    std::unique_ptr<ChildLauncher> launcher;
    std::unique_ptr<LoadSequence> sequence;
    std::unique_ptr<LoaderThread> loader;
    PageSite page;
    TessavinBundle::Heartbeat heartbeat;
    QPointer<HtmlViewer> viewer;
    // Lives from the start of the load sequence until the viewer exists.
    std::unique_ptr<EngineWarmUp> engineWarmUp;

    // Development run: the child's folder, the project the load sequence runs with, and the
    // watch on the page's files.
    QString developmentFolder;
    std::unique_ptr<TessavinBundle::Project> developmentProject;
    std::unique_ptr<PageReloader> pageReloader;
    void onPageFilesChanged();
    // Qt has no end-of-live-resize event: Resized follows once the size has settled.
    QTimer resizeSettle;

    // The page's desktop (notifications, printing, clipboard, dropped files, start at login); a
    // child object of the window, which the page's rows find through PageWidget().
    DesktopServices* desktop = nullptr;
};

} // namespace TessavinBundle
