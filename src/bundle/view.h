#pragma once
// The bundle window: owns the project record, the settings store, the TOTP instance, the
// loader thread, the HTML viewer and the heartbeat timer of one bundle application.
// Applications subclass it and implement the events they care about.

#include <functional>
#include <memory>
#include <optional>

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include "bridge/message_sender.h"
#include "bridge/method_table.h"
#include "bridge/request_gate.h"
#include "bundle/heartbeat.h"
#include "bundle/loader_thread.h"
#include "bundle/project.h"
#include "core/json.h"
#include "files/file_services.h"
#include "platform/child_process.h"
#include "settings/settings_store.h"
#include "totp/totp.h"

#include <QWebEngineView>

class QJsonArray;
class QWebEngineNewWindowRequest;

namespace TessavinBundle {

class PageBridge;

class View : public QWidget {
    Q_OBJECT
public:
    enum LoadStates : qint64 {
        LoadingVersionData = 0,
        UpdatingApplication = 1,
        CopyingApplication = 2,
        LaunchingApplication = 3,
        BuildingView = 4,
        Complete = 5,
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

protected:
    // For hosts that keep their resources elsewhere than the platform's place.
    explicit View(const QString& resourceFolder);

    // Events for the subclass. Unimplemented ones count as returning false.
    virtual bool CancelClosing(bool appQuitting) { return false; }
    virtual void Closing() {}
    virtual void HashtagChanged(const QString& hashtag) {}
    virtual bool HeartbeatFailed(qint64 secondsSinceFirstFailure) { return false; }
    virtual void LinkPressed(const QString& url) {}
    virtual void LoadStatusChanged() {}
    virtual void MessageReceived(const QString& name, const Json& parameters) {}
    virtual void Opening() {}
    virtual void PositionViewer(QWebEngineView* viewer) {}
    virtual void Ready() {}
    virtual void Resized() {}
    virtual void Resizing() {}

    // For subclasses and diagnostics.
    QString DataPath() const { return dataPath; }
    QString BaseURL() const { return URL; }
    QWebEngineView* Viewer() const { return view; }
    bool IsRemote() const { return isRemote; }

    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct CheckedFolder {
        QString Path;
    };
    View(CheckedFolder resourceFolder);

    [[noreturn]] static void raiseException(const QString& message);
    static CheckedFolder checkedResourceFolder(const QString& folder);

    // Identification
    QString getUserAgent() const;
    std::string getSystemData() const;

    // Opening, load sequence and records
    void onOpening();
    void onLoaderRun(LoaderThread& thread);
    void onLoaderMessage(const LoaderRecord& record);
    void onLoaderFailed(const QString& message);
    void buildViewer();
    void restoreGeometry();

    // Load steps
    void databaseConnect();
    SettingsStore& connectedSettings();
    // The child's folder in the data folder; empty while the data folder is unknown.
    QString applicationFolder() const;
    void applicationLoadConfig();
    void selfUpdateIfNeeded();
    void applicationUpdateIfNeeded();
    void applicationCopyIfNeeded();
    void applicationLaunch();
    void applicationKill();
    qint64 generatePortNumber();
    // The loader is to give up: the window is closing.
    bool loaderStopping() const;

    // Viewer and heartbeat handlers
    void onHeartbeat();
    void onHeartbeatFinished(bool alive);
    bool onViewerCancelLoad(const QString& url);
    void onViewerDocumentComplete(const QString& url);
    QString onViewerJavaScriptRequest(const QString& method, const QJsonArray& arguments,
                                      std::string* longFirst = nullptr);
    static void logDroppedRequest(const QString& method, const char* reason);
    void onViewerNewWindow(QWebEngineNewWindowRequest& request);
    void onViewerTitleChanged(const QString& title);
    void onViewerUrlChanged(const QUrl& url);
    void noteHashtag(const QString& url);

    // Page bridge
    QString authToken() const;
    QUrl messageURL() const;
    OutboundPost messagePost(QByteArray body) const;
    void sessionHandshake(const QString& id);
    void buildMethodTable();
    void handleEvent(const QString& method, const Json& parameters);
    void receivedWindowMessage(const QString& verb);
    void receivedMessageDialog(const Json& parameters);
    void receivedFileSelect(const Json& parameters);
    void receivedFileSaveDialog(const Json& parameters);
    void receivedFileSave(const Json& parameters);
    void receivedFolderSelect(const Json& parameters);
    void receivedDirectoryListing(const QString& path);
    void receivedFileRead(const QString& path);
    // A page's path text as a native path; nullopt when it names nothing. A macro whose folder
    // this system or window lacks throws UndefinedPathMacro.
    std::optional<QString> parseLocalPath(const QString& path);
    // Runs a subclass event once the current page request or navigation decision has returned:
    // the event may open a dialog, which must not turn the event loop inside the web engine's call.
    void raiseLater(std::function<void()> event);

    // Window events
    bool cancelClosing(bool appQuitting);
    void closing();
    void onResized(bool live);

    // Store behind the public properties
    bool mHeartbeatEnabled = true;
    TessavinBundle::Project mProject;
    LoadStates mState = LoadingVersionData;
    double mStateValue = 0;
    QString mUserAgent;

    std::optional<Json> appConfig;
    // The child's executable once a launch has looked for it; empty while unset.
    QString binaryFile;
    // The child started by this window, as far as the platform tracks it.
    Platform::ChildStart child;
    // The certificate the child showed when it first answered over TLS on the loopback
    // address. The heartbeat and the viewer trust exactly this one for the child's address.
    QSslCertificate childCertificate;
    QString dataPath;
    SettingsStore dbSettings;
    qint64 heartbeatFailure = 0;
    // A beat's HeartbeatFailed handler is running (it may show a dialog): no beat starts meanwhile.
    bool heartbeatHandlerRunning = false;
    HeartbeatProbe heartbeatProbe;
    bool isClosing = false;
    bool isOpening = true;
    bool isRemote = false;
    bool closed = false; // the closing steps have run
    std::unique_ptr<LoaderThread> loader;
    // Posts messages to the child, one after another, off the user-interface thread's event loop.
    MessageSender messageSender;
    MethodTable methods;
    FileServices fileServices;
    RequestGate requestGate;
    QPointer<PageBridge> pageBridge;
    qint64 port = 0;
    qint64 portSecure = 0;
    int quitStatus = 0;
    QString resourceFolder;
    // The page's session id: set by the first handshake that carries one, never cleared.
    QString sessionId;
    QPointer<QTimer> timerHeartbeat;
    TOTP totpInstance;
    QString URL;
    QPointer<QWebEngineView> view;
    // Qt has no end-of-live-resize event: Resized follows once the size has settled.
    QTimer resizeSettle;
};

} // namespace TessavinBundle
