#pragma once
// The bundle window: owns the project record, the settings store, the TOTP instance, the
// loader thread, the HTML viewer and the heartbeat timer of one bundle application, runs the
// window's life (opening, loading, closing) and raises its events. Applications subclass it and
// implement the events they care about.

#include <chrono>
#include <memory>
#include <optional>

#include <QString>
#include <QVariant>
#include <QWidget>

#include "bridge/page_services.h"
#include "bundle/child_launcher.h"
#include "bundle/connected_settings.h"
#include "bundle/development_run.h"
#include "bundle/geometry_watch.h"
#include "bundle/heartbeat.h"
#include "bundle/load_sequence.h"
#include "bundle/loader_thread.h"
#include "bundle/open_request_queue.h"
#include "bundle/page_site.h"
#include "bundle/page_window_set.h"
#include "bundle/project.h"
#include "bundle/user_agent.h"
#include "bundle/viewer_wiring.h"
#include "core/errors.h"
#include "core/json.h"
#include "totp/totp.h"

#include <QWebEngineView>

namespace TessavinBundle {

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
    void SetModified(bool modified) { viewer.SetModified(modified); }

    // The part after "#" of the last URL the viewer went to inside the site.
    QString LastHashtag;

    // Closes the window through its closing steps, which ends the application.
    virtual void Quit() { close(); }
    // Posts a named message with JSON data to the application at the window's base URL.
    virtual void SendMessage(const QString& name, const Json& data) {
        page.Channel().SendMessage(name, data);
    }
    // The stored text of a setting, or defaultValue.
    virtual QVariant SettingRead(const QString& name, const QVariant& defaultValue) {
        return dbSettings.Read(name, defaultValue);
    }
    virtual void SettingWrite(const QString& name, const QVariant& value) { dbSettings.Write(name, value); }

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
    void SetDevelopmentFolder(const QString& childFolder) { development.SetChildFolder(childFolder); }
    const QString& DevelopmentFolder() const { return development.ChildFolder(); }

protected:
    // For hosts that keep their resources elsewhere than the platform's place.
    explicit View(const QString& resourceFolder);

    // Events for the subclass. Unimplemented ones count as returning false.
    virtual bool CancelClosing(bool /*appQuitting*/) { return false; }
    // A window that a page opened beside this one (window.open, a link with target="_blank") is to
    // close: true keeps it open. modified: its page marked unsaved changes. Asked for each such
    // window too before this window closes, which closes them all.
    virtual bool CancelClosingWindow(QWidget& /*window*/, bool /*modified*/, bool /*appQuitting*/) {
        return false;
    }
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
    QWebEngineView* Viewer() const { return viewer.WebView(); }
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

    [[noreturn]] static void raiseException(const QString& message) { throw BundleError(message); }
    static CheckedFolder checkedResourceFolder(const QString& folder);

    // Identification
    QString getUserAgent() const { return CurrentUserAgent(); }
    std::string getSystemData() const { return CurrentSystemData(); }

    // Opening, load sequence and records
    void onOpening();
    void onLoaderMessage(const LoaderRecord& record);
    void onLoaderFailed(const QString& message);
    // A host update was downloaded: opened with the desktop, it closes the window.
    void onHostUpdateReady(const QString& file);
    void buildViewer(const LoadResult& loaded);

    void applicationKill();

    bool onHeartbeatFailed(qint64 seconds);

    // What the page services ask of the window: its own setting methods (so that a subclass's
    // versions are the ones called), the unsaved mark, quit, the application's own methods, and
    // the widget that window verbs act on.
    QVariant PageSettingRead(const QString& name, const QString& fallback) override;
    void PageSettingWrite(const QString& name, const QString& value) override { SettingWrite(name, value); }
    void PageSetModified(bool modified) override { SetModified(modified); }
    void PageQuit(int exitCode) override { quitWith(exitCode); }
    void PageMessage(const QString& name, const Json& parameters) override;
    QWidget& PageWidget() override { return *this; }
    void PageSessionStarted() override { openRequests.SessionStarted(); }
    void onOpenRequestsDue(const QStringList& items);
    // The page's quit: ends the application with exitCode through the closing steps.
    void quitWith(int exitCode);

    // Window events
    bool cancelClosing(bool appQuitting);
    void closing();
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
    ConnectedSettings dbSettings;
    bool isRemote = false;
    int quitStatus = 0;
    QString resourceFolder;
    TOTP totpInstance;
    QString URL;

    std::unique_ptr<ChildLauncher> launcher;
    std::unique_ptr<LoadSequence> sequence;
    std::unique_ptr<LoaderThread> loader;
    PageSite page;
    TessavinBundle::Heartbeat heartbeat;
    // Lives from the start of the load sequence until the viewer exists.
    std::unique_ptr<EngineWarmUp> engineWarmUp;

    DevelopmentRun development;
    OpenRequestQueue openRequests;
    ViewerWiring viewer;
    GeometryWatch geometry;
    // The windows the pages open beside this one.
    PageWindowSet windows;
};

} // namespace TessavinBundle
