#include "bundle/view.h"

#include <utility>

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QScopeGuard>
#include <QThread>
#include <QWebEngineCertificateError>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "bridge/message_dialog_request.h"
#include "bridge/page_bridge.h"
#include "bridge/request_gate.h"
#include "bridge/site_origin.h"
#include "bridge/window_verbs.h"
#include "bundle/app_config.h"
#include "bundle/application.h"
#include "bundle/child_process.h"
#include "bundle/system_info.h"
#include "core/errors.h"
#include "core/json_parameters.h"
#include "core/log.h"
#include "files/path_macros.h"
#include "platform/child_process.h"
#include "platform/folders.h"
#include "platform/system_info.h"
#include "totp/auth_token.h"
#include "widgets/edge_anchor.h"

namespace TessavinBundle {

namespace {
// Secret of the TOTP instance until Opening hands it the project's bundle identifier;
// never used for a code.
constexpr auto PlaceholderSecret = "org.tessavinbundle.views";
// How long the size must stay unchanged before a live resize counts as finished.
constexpr int ResizeSettleMs = 150;
// Period of the heartbeat.
constexpr int HeartbeatIntervalMs = 10000;
// Severity of the settings store's log lines: critical.
constexpr int SettingsLogLevel = 1002;
// A child that is being debugged runs on these fixed ports; the host starts nothing.
constexpr qint64 DebugPort = 8080;
constexpr qint64 DebugSecurePort = 8081;
// The handshake is sent and forgotten; this long it may take before it is given up.
constexpr std::chrono::milliseconds HandshakeTimeout{1000};

// The viewer's page asks its window before it navigates anywhere.
class ViewerPage : public QWebEnginePage {
public:
    using Filter = std::function<bool(const QUrl&)>;
    ViewerPage(QWebEngineProfile* profile, Filter cancelLoad, QObject* parent)
        : QWebEnginePage(profile, parent), mCancelLoad(std::move(cancelLoad)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        if (!isMainFrame)
            return true;
        return !mCancelLoad(url);
    }

private:
    Filter mCancelLoad;
};
} // namespace

// Construction

View::CheckedFolder View::checkedResourceFolder(const QString& folder) {
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        raiseException(QStringLiteral("Failed to locate resource directory."));
    return {QDir(folder).absolutePath()};
}

View::View() : View(Platform::ResourcesFolder()) {}

// The resources folder is checked before the QWidget base is built: a missing folder
// leaves no window behind.
View::View(const QString& resourceFolder) : View(checkedResourceFolder(resourceFolder)) {}

View::View(CheckedFolder folder)
    : QWidget(nullptr), mUserAgent(getUserAgent()),
      dbSettings([](const QString& line) { Platform::SystemLog(SettingsLogLevel, line); }),
      fileServices([this](const QString& path) { return parseLocalPath(path); },
                   [this](const QString& name, const Json& data) { SendMessage(name, data); }),
      requestGate([this](quint64 code) { return totpInstance.Verify(code); }),
      resourceFolder(std::move(folder.Path)), totpInstance(QString::fromLatin1(PlaceholderSecret)) {
    hide();
    resizeSettle.setSingleShot(true);
    resizeSettle.setInterval(ResizeSettleMs);
    connect(&resizeSettle, &QTimer::timeout, this, [this] { onResized(false); });
    connect(&heartbeatProbe, &HeartbeatProbe::Finished, this, &View::onHeartbeatFinished);
    buildMethodTable();
    // The subclass's Opening cannot run from here: virtual calls in a constructor stop at View.
    QMetaObject::invokeMethod(this, &View::onOpening, Qt::QueuedConnection);
}

View::~View() {
    // The loader may still be working; it is asked to stop and awaited before its owner goes.
    loader.reset();
    // A window destroyed without closing still takes its child with it.
    if (!closed && !isRemote)
        applicationKill();
}

void View::raiseException(const QString& message) {
    throw BundleError(message);
}

QString View::getUserAgent() const {
    return CurrentUserAgent();
}

std::string View::getSystemData() const {
    return CurrentSystemData();
}

// Opening and the load sequence

void View::onOpening() {
    Opening();
    totpInstance.Secret = mProject.BundleID;

    loader = std::make_unique<LoaderThread>([this](LoaderThread& thread) { onLoaderRun(thread); });
    connect(loader.get(), &LoaderThread::Posted, this, &View::onLoaderMessage, Qt::QueuedConnection);
    connect(loader.get(), &LoaderThread::Failed, this, &View::onLoaderFailed, Qt::QueuedConnection);
    loader->start();
}

void View::onLoaderRun(LoaderThread& thread) {
    databaseConnect();
    thread.Yield();
    thread.Post({LoadingVersionData, {}});

    if (!mProject.ApplicationURL.isEmpty()) {
        URL = mProject.ApplicationURL;
        isRemote = true;
    } else {
        thread.Post({LoadingVersionData, {}});
        applicationLoadConfig();
        thread.Yield();
        thread.Post({UpdatingApplication, {}});
        selfUpdateIfNeeded();
        applicationUpdateIfNeeded();
        thread.Yield();
        thread.Post({CopyingApplication, {}});
        applicationCopyIfNeeded();
        thread.Yield();
        thread.Post({LaunchingApplication, {}});
        applicationLaunch();
        thread.Yield();
    }
    thread.Post({Complete, {}});
}

void View::onLoaderMessage(const LoaderRecord& record) {
    if (isClosing)
        return;
    if (record.State == Complete) {
        buildViewer();
        return;
    }
    mState = LoadStates(record.State);
    mStateValue = record.Value.value_or(-1.0);
    LoadStatusChanged();
}

void View::onLoaderFailed(const QString& message) {
    if (isClosing) {
        qCWarning(logBundle).noquote() << "Load sequence ended after closing began:" << message;
        return;
    }
    // Raised again here, on the user-interface thread, where the application's handler catches it.
    raiseException(message);
}

void View::buildViewer() {
    mState = BuildingView;
    LoadStatusChanged();

    auto* viewer = new QWebEngineView(this);
    auto* page = new ViewerPage(
        QWebEngineProfile::defaultProfile(),
        [this](const QUrl& url) { return onViewerCancelLoad(url.toString(QUrl::FullyEncoded)); }, viewer);
    viewer->setPage(page);
    page->profile()->setHttpUserAgent(mUserAgent);
    connect(viewer, &QWebEngineView::loadFinished, this,
            [this, viewer](bool) { onViewerDocumentComplete(viewer->url().toString(QUrl::FullyEncoded)); });
    connect(viewer, &QWebEngineView::titleChanged, this, &View::onViewerTitleChanged);
    connect(page, &QWebEnginePage::urlChanged, this, &View::onViewerUrlChanged);
    connect(page, &QWebEnginePage::newWindowRequested, this, &View::onViewerNewWindow);
    // The child proves itself with a self-signed certificate, which the readiness wait saw on
    // the loopback address. The viewer trusts exactly that certificate at exactly that address;
    // every other site and certificate is checked as usual.
    connect(page, &QWebEnginePage::certificateError, this, [this](const QWebEngineCertificateError& error) {
        const QUrl url = error.url();
        auto decision = error;
        const bool theChild = !isRemote && !childCertificate.isNull() && IsLoopback(url) &&
                              url.port() == portSecure && !error.certificateChain().isEmpty() &&
                              error.certificateChain().first() == childCertificate;
        if (theChild)
            decision.acceptCertificate();
        else
            decision.rejectCertificate();
    });
    view = viewer;

    viewer->setGeometry(0, 0, width(), height());
    EdgeAnchor::Attach(viewer, Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge);
    viewer->show();
    PositionViewer(viewer);

    if (!URL.isEmpty()) {
        pageBridge = new PageBridge(
            page, QUrl(URL),
            [this](const QString& method, const QJsonArray& arguments, std::string* longFirst) {
                onViewerJavaScriptRequest(method, arguments, longFirst);
            });
        viewer->load(QUrl(URL));
    }

    timerHeartbeat = new QTimer(this);
    timerHeartbeat->setObjectName(QStringLiteral("timerHeartbeat"));
    timerHeartbeat->setInterval(HeartbeatIntervalMs);
    connect(timerHeartbeat, &QTimer::timeout, this, &View::onHeartbeat);
    if (mHeartbeatEnabled)
        timerHeartbeat->start();

    restoreGeometry();

    isOpening = false;
    mState = Complete;
    LoadStatusChanged();
}

void View::restoreGeometry() {
    const auto readInteger = [this](const char* name, qint64 fallback) {
        bool ok = false;
        const qint64 value = SettingRead(QLatin1String(name), fallback).toLongLong(&ok);
        return ok ? value : fallback;
    };
    const qint64 left = readInteger("left", -1);
    if (left >= 0)
        move(int(left), y());
    const qint64 top = readInteger("top", -1);
    if (top >= 0)
        move(x(), int(top));
    resize(int(readInteger("width", width())), height());
    resize(width(), int(readInteger("height", height())));
}

void View::SetHeartbeatEnabled(bool enabled) {
    mHeartbeatEnabled = enabled;
    if (!timerHeartbeat)
        return;
    if (enabled)
        timerHeartbeat->start();
    else
        timerHeartbeat->stop();
}

// Load steps

void View::databaseConnect() {
    if (!dbSettings.Connect(Platform::ApplicationDataFolder(), mProject.BundleID))
        raiseException(QStringLiteral("Unable to locate user path."));
    dataPath = dbSettings.DataPath();
}

QString View::applicationFolder() const {
    return dataPath.isEmpty() ? QString() : QDir(dataPath).filePath(QStringLiteral("application"));
}

void View::applicationLoadConfig() {
    LoadApplicationConfig(applicationFolder(), appConfig);
}

void View::selfUpdateIfNeeded() {
    // The host's own update is not offered by this build: the host counts as current.
}

void View::applicationUpdateIfNeeded() {
    // Child updates are not offered by this build: the installed files count as current.
}

void View::applicationCopyIfNeeded() {
    if (dataPath.isEmpty())
        raiseException(QStringLiteral("Unable to locate user path."));
    if (InstallShippedChild(resourceFolder, applicationFolder(), mProject.ExecutableName,
                            Platform::PlatformKey()))
        applicationLoadConfig();
}

bool View::loaderStopping() const {
    return QThread::currentThread()->isInterruptionRequested();
}

qint64 View::generatePortNumber() {
    return GeneratePortNumber([this] { return loaderStopping(); });
}

void View::applicationLaunch() {
    const QString application = applicationFolder();
    if (mProject.ChildIsDebugging) {
        port = DebugPort;
        if (mProject.Secure)
            portSecure = DebugSecurePort;
    } else {
        const QString executable = mProject.ExecutableName.isEmpty()
                                       ? QString()
                                       : QDir(application).filePath(mProject.ExecutableName);
        binaryFile = executable;
        if (executable.isEmpty() || !QFileInfo::exists(executable))
            raiseException(QStringLiteral("Failed to locate child application."));

        port = generatePortNumber();
        // Both ports are drawn even in plain mode; two equal draws would leave the child unable
        // to bind its second server, so the second is drawn again.
        do
            portSecure = generatePortNumber();
        while (portSecure == port && !loaderStopping());

        QStringList arguments{QStringLiteral("--port=%1").arg(port)};
        if (mProject.Secure)
            arguments << QStringLiteral("--secureport=%1").arg(portSecure);
        child = Platform::StartChild(executable, arguments);
        if (!child.Error.isEmpty())
            qCWarning(logBundle).noquote() << "The child application could not be started:" << child.Error;
    }

    URL = mProject.Secure ? QStringLiteral("https://127.0.0.1:%1").arg(portSecure)
                          : QStringLiteral("http://127.0.0.1:%1").arg(port);

    QElapsedTimer waited;
    waited.start();
    // A child that has already ended will not answer: the wait ends early instead of using up
    // its whole time.
    const bool ready = WaitForAnswer(
        QUrl(URL), mUserAgent,
        [this] { return loaderStopping() || !child.Error.isEmpty() || Platform::ChildHasEnded(child); }, {},
        &childCertificate);
    qCInfo(logTiming, "readiness wait: %lld ms", qint64(waited.elapsed()));
    if (ready)
        return;
    if (loaderStopping())
        raiseException(QStringLiteral("The window closed while the child application was starting."));
    applicationKill();
    raiseException(QStringLiteral("Child application failed to respond."));
}

void View::applicationKill() {
    // A child being debugged was not started here and is not stopped here.
    if (mProject.ChildIsDebugging || binaryFile.isEmpty())
        return;
    Platform::StopChildren(binaryFile);
}

// Viewer and heartbeat

void View::onHeartbeat() {
    // One beat at a time, and none while the subclass is still deciding about the last failure.
    if (isClosing || heartbeatHandlerRunning || URL.isEmpty())
        return;
    heartbeatProbe.Beat(QUrl(URL), mUserAgent, isRemote ? QSslCertificate() : childCertificate);
}

void View::onHeartbeatFinished(bool alive) {
    if (alive || isClosing)
        return;
    if (heartbeatFailure == 0)
        heartbeatFailure = QDateTime::currentSecsSinceEpoch();
    const auto seconds =
        qint64(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - double(heartbeatFailure));

    bool keepRunning = false;
    {
        heartbeatHandlerRunning = true;
        const auto handled = qScopeGuard([this] { heartbeatHandlerRunning = false; });
        keepRunning = HeartbeatFailed(seconds);
    }
    if (keepRunning || isClosing)
        return;
    if (auto* app = Application::Instance())
        app->QuitWith(0);
    else
        close();
}

void View::raiseLater(std::function<void()> event) {
    QMetaObject::invokeMethod(
        this,
        [this, event = std::move(event)] {
            if (!isClosing)
                event();
        },
        Qt::QueuedConnection);
}

bool View::onViewerCancelLoad(const QString& url) {
    if (!IsInsideSite(QUrl(url), QUrl(URL))) {
        raiseLater([this, url] { LinkPressed(url); });
        return true;
    }
    noteHashtag(url);
    return false;
}

// The web engine does not ask before a change of the part after "#" within a document, so such
// changes are seen here, when the address has changed.
void View::onViewerUrlChanged(const QUrl& url) {
    if (IsInsideSite(url, QUrl(URL)))
        noteHashtag(url.toString(QUrl::FullyEncoded));
}

void View::noteHashtag(const QString& url) {
    const std::optional<QString> hashtag = HashtagOf(QUrl(url));
    if (!hashtag || hashtag->compare(LastHashtag, Qt::CaseInsensitive) == 0)
        return;
    LastHashtag = *hashtag;
    raiseLater([this, hashtag = *hashtag] { HashtagChanged(hashtag); });
}

// A link with target "_blank" or window.open: inside the site it opens in this viewer, outside
// it goes to LinkPressed. No second window is ever made.
void View::onViewerNewWindow(QWebEngineNewWindowRequest& request) {
    const QUrl target = request.requestedUrl();
    if (target.isEmpty() || onViewerCancelLoad(target.toString(QUrl::FullyEncoded)))
        return;
    QMetaObject::invokeMethod(
        this,
        [this, target] {
            if (view && !isClosing)
                view->load(target);
        },
        Qt::QueuedConnection);
}

void View::onViewerDocumentComplete(const QString& url) {
    if (isClosing)
        return;
    if (isHidden())
        qCInfo(logTiming, "first document complete: %s", qPrintable(url));
    show();
    Ready();
}

void View::onViewerTitleChanged(const QString& title) {
    setWindowTitle(title);
    if (IsModified())
        SetModified(true);
}

void View::SetModified(bool modified) {
    // The mark is drawn where the title holds the placeholder "[*]"; a literal "[*]" in the
    // title is written doubled so that it stays text.
    const QString placeholder = QStringLiteral("[*]");
    if (modified && !windowTitle().endsWith(placeholder))
        setWindowTitle(QString(windowTitle()).replace(placeholder, QStringLiteral("[*][*]")) + placeholder);
    setWindowModified(modified);
}

// Page bridge

QString View::authToken() const {
    return EncodeAuthToken(totpInstance.Generate(QDateTime::currentDateTimeUtc()));
}

QUrl View::messageURL() const {
    // The session id is one path segment, whatever the page put in it.
    return QUrl(URL + QStringLiteral("/tessavinbundle/") +
                QString::fromLatin1(QUrl::toPercentEncoding(sessionId)));
}

OutboundPost View::messagePost(QByteArray body) const {
    OutboundPost post;
    post.Url = messageURL();
    post.Headers = {{"User-Agent", mUserAgent.toUtf8()}, {"Bundle-Auth", authToken().toLatin1()}};
    post.Body = std::move(body);
    post.ContentType = "application/json";
    // The child proves itself with the certificate it showed at start-up; any other site is
    // checked as usual.
    post.Pinned = isRemote ? QSslCertificate() : childCertificate;
    post.Timeout = MessageSender::DefaultTimeout;
    return post;
}

void View::sessionHandshake(const QString& id) {
    if (!sessionId.isEmpty())
        return;
    sessionId = id;
    if (URL.isEmpty())
        return;
    OutboundPost post = messagePost(QByteArray::fromStdString(getSystemData()));
    post.Headers.emplace_back("Bundle-Data", "True");
    // Certificates are not checked for the child on this machine; an application elsewhere
    // must show a valid one.
    post.VerifyPeer = !IsLoopback(QUrl(URL));
    post.Timeout = HandshakeTimeout;
    messageSender.Post(std::move(post));
}

QString View::onViewerJavaScriptRequest(const QString& method, const QJsonArray& arguments,
                                        std::string* longFirst) {
    QString name;
    try {
        const PageRequest request = requestGate.Admit(method, arguments, longFirst);
        switch (request.Kind) {
        case PageRequest::Ignored:
            break;
        case PageRequest::Handshake:
            sessionHandshake(request.SessionId);
            break;
        case PageRequest::Call:
            name = request.Method;
            handleEvent(request.Method, request.Parameters);
            break;
        }
    } catch (const MalformedRequest& error) {
        logDroppedRequest(name, error.what());
    } catch (const Json::exception& error) {
        logDroppedRequest(name, error.what());
    } catch (...) {
        // A service's own failure is no fault of the page: it goes where every unhandled error
        // goes, raised again once the web engine's call has returned (its frames must never be
        // unwound by an exception).
        QMetaObject::invokeMethod(
            this, [error = std::current_exception()] { std::rethrow_exception(error); },
            Qt::QueuedConnection);
    }
    return {};
}

void View::logDroppedRequest(const QString& method, const char* reason) {
    if (method.isEmpty())
        qCWarning(logBridge, "Dropped a malformed page request: %s", reason);
    else
        qCWarning(logBridge, "Dropped a malformed page request for %s: %s", qPrintable(method), reason);
}

void View::buildMethodTable() {
    // An internal service that needs an object ignores an array quietly.
    const auto objectOnly = [](std::function<void(const Json&)> service) {
        return [service = std::move(service)](const Json& parameters) {
            if (parameters.is_array())
                return;
            service(Parameters::Object(parameters));
        };
    };
    methods.Add(QStringLiteral("internal_windowChanged"), objectOnly([this](const Json& parameters) {
                    SetModified(Parameters::Boolean(parameters, "value"));
                }));
    methods.Add(QStringLiteral("internal_settingRead"), objectOnly([this](const Json& parameters) {
                    const QString name = Parameters::Text(parameters, "name");
                    const QString fallback = Parameters::Text(parameters, "value");
                    Json answer = Json::object();
                    answer["name"] = name.toStdString();
                    answer["value"] = SettingRead(name, fallback).toString().toStdString();
                    SendMessage(QStringLiteral("internal_settingRead"), answer);
                }));
    methods.Add(QStringLiteral("internal_settingWrite"), objectOnly([this](const Json& parameters) {
                    SettingWrite(Parameters::Text(parameters, "name"), Parameters::Text(parameters, "value"));
                }));
    methods.Add(QStringLiteral("internal_quit"), objectOnly([this](const Json& parameters) {
                    const int code = int(Parameters::Integer(parameters, "value"));
                    if (auto* app = Application::Instance()) {
                        app->QuitWith(code);
                        return;
                    }
                    // A close that the window vetoes leaves the exit code as it was.
                    const int before = std::exchange(quitStatus, code);
                    if (!close())
                        quitStatus = before;
                }));
    methods.Add(QStringLiteral("internal_fileSelect"), [this](const Json& p) { receivedFileSelect(p); });
    methods.Add(QStringLiteral("internal_fileSaveDialog"),
                [this](const Json& p) { receivedFileSaveDialog(p); });
    methods.Add(QStringLiteral("internal_fileSave"), [this](const Json& p) { receivedFileSave(p); });
    methods.Add(QStringLiteral("internal_folderSelect"), [this](const Json& p) { receivedFolderSelect(p); });
    methods.Add(QStringLiteral("internal_messageDialog"),
                [this](const Json& p) { receivedMessageDialog(p); });
    methods.Add(QStringLiteral("internal_windowMessage"),
                [this](const Json& p) { receivedWindowMessage(Parameters::Text(p, "value")); });
    methods.Add(QStringLiteral("internal_directoryListing"),
                [this](const Json& p) { receivedDirectoryListing(Parameters::Text(p, "path")); });
    methods.Add(QStringLiteral("internal_fileRead"),
                [this](const Json& p) { receivedFileRead(Parameters::Text(p, "path")); });
    methods.SetFallback(
        [this](const QString& name, const Json& parameters) { MessageReceived(name, parameters); });
}

void View::handleEvent(const QString& method, const Json& parameters) {
    // An absent parameters value is no use to any service of the bundle's own.
    if (parameters.is_null() && !methods.Find(method).isEmpty())
        throw MalformedRequest(QStringLiteral("the parameters are null"));
    methods.Dispatch(method, parameters);
}

void View::receivedWindowMessage(const QString& verb) {
    if (!ApplyWindowVerb(*this, verb))
        qCDebug(logBridge).noquote() << "Ignored the unknown window verb" << verb;
}

void View::receivedMessageDialog(const Json& parameters) {
    const MessageDialogRequest request = ReadMessageDialogRequest(parameters);
    const int button = request.Dialog.Show();
    SendMessage(QStringLiteral("internal_messageDialog"), MessageDialogAnswer(request.Id, button));
}

void View::receivedFileSelect(const Json& parameters) {
    fileServices.FileSelect(parameters);
}
void View::receivedFileSaveDialog(const Json& parameters) {
    fileServices.FileSaveDialog(parameters);
}
void View::receivedFileSave(const Json& parameters) {
    fileServices.FileSave(parameters);
}
void View::receivedFolderSelect(const Json& parameters) {
    fileServices.FolderSelect(parameters);
}
void View::receivedDirectoryListing(const QString& path) {
    fileServices.DirectoryListing(path);
}
void View::receivedFileRead(const QString& path) {
    fileServices.FileRead(path);
}

std::optional<QString> View::parseLocalPath(const QString& path) {
    // One table for the whole process, filled again from this window and the system on every
    // call, so no entry is older than the call that uses it.
    static PathMacros definitions;
    definitions.Define({resourceFolder, dataPath, binaryFile});
    return ResolveLocalPath(path, definitions);
}

// Public operations

void View::Quit() {
    close();
}

void View::SendMessage(const QString& name, const Json& data) {
    QByteArray body = MessageBody(name, data);
    if (URL.isEmpty()) {
        qCDebug(logBridge).noquote() << "No application to send" << name << "to";
        return;
    }
    // The outcome is not looked at: an unreachable child loses the message, as a closed one would.
    messageSender.Send(messagePost(std::move(body)));
}

SettingsStore& View::connectedSettings() {
    if (!dbSettings.HasConnection())
        databaseConnect();
    if (!dbSettings.HasConnection())
        throw NullObjectError(QStringLiteral("The settings database is not connected."));
    return dbSettings;
}

QVariant View::SettingRead(const QString& name, const QVariant& defaultValue) {
    return connectedSettings().Read(name, defaultValue);
}

void View::SettingWrite(const QString& name, const QVariant& value) {
    connectedSettings().Write(name, value);
}

// Window events

void View::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (isClosing)
        return;
    if (!isOpening && mProject.RememberPosition) {
        SettingWrite(QStringLiteral("left"), x());
        SettingWrite(QStringLiteral("top"), y());
    }
}

void View::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    onResized(true);
    if (!isClosing)
        resizeSettle.start();
}

void View::onResized(bool live) {
    if (isClosing)
        return;
    if (!isOpening && mProject.RememberSize) {
        SettingWrite(QStringLiteral("width"), width());
        SettingWrite(QStringLiteral("height"), height());
    }
    if (live)
        Resizing();
    else
        Resized();
}

void View::closeEvent(QCloseEvent* event) {
    if (closed) {
        event->accept();
        return;
    }
    const Application* app = Application::Instance();
    if (cancelClosing(app && app->IsQuitting())) {
        event->ignore();
        return;
    }
    closing();
    event->accept();
}

bool View::cancelClosing(bool appQuitting) {
    if (isClosing)
        return false;
    if (CancelClosing(appQuitting))
        return true;
    isClosing = true;
    if (!mProject.ApplicationURL.isEmpty())
        SendMessage(QStringLiteral("internal_quit"), Json::object());
    return false;
}

void View::closing() {
    closed = true;
    Closing();
    if (view) {
        view->hide();
        view->deleteLater();
        view = nullptr;
    }
    isClosing = true;
    resizeSettle.stop();
    heartbeatProbe.Cancel();
    // A launch still under way is called off first, so that the stop below also reaches a
    // child that was started a moment ago.
    if (loader) {
        loader->requestInterruption();
        loader->wait();
    }
    if (!isRemote)
        applicationKill();
    if (timerHeartbeat) {
        timerHeartbeat->stop();
        timerHeartbeat->deleteLater();
        timerHeartbeat = nullptr;
    }
    QCoreApplication::exit(quitStatus);
}

} // namespace TessavinBundle
