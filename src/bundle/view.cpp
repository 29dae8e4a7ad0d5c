#include "bundle/view.h"

#include <utility>

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QWebEnginePage>

#include "bundle/app_config.h"
#include "bundle/appearance.h"
#include "bundle/application.h"
#include "bundle/dev_mode.h"
#include "bundle/page_appearance.h"
#include "bundle/page_reloader.h"
#include "bundle/user_agent.h"
#include "core/errors.h"
#include "core/log.h"
#include "desktop/desktop_services.h"
#include "platform/folders.h"
#include "platform/system_info.h"
#include "update/update_steps.h"
#include "widgets/remembered_geometry.h"

namespace TessavinBundle {

namespace {
// Secret of the TOTP instance until Opening hands it the project's bundle identifier;
// never used for a code.
constexpr auto PlaceholderSecret = "org.tessavinbundle.views";
// How long the size must stay unchanged before a live resize counts as finished.
constexpr int ResizeSettleMs = 150;
// Severity of the settings store's log lines: critical.
constexpr int SettingsLogLevel = 1002;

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
      resourceFolder(std::move(folder.Path)), totpInstance(QString::fromLatin1(PlaceholderSecret)),
      page(
          *this, mUserAgent, [this] { return getSystemData(); }, totpInstance),
      heartbeat([this](qint64 seconds) { return onHeartbeatFailed(seconds); }) {
    hide();
    resizeSettle.setSingleShot(true);
    resizeSettle.setInterval(ResizeSettleMs);
    connect(&resizeSettle, &QTimer::timeout, this, [this] { onResized(false); });
    connect(&heartbeat, &Heartbeat::QuitRequested, this, [this] {
        if (auto* app = Application::Instance())
            app->QuitWith(0);
        else
            close();
    });
    // Files dropped on the page reach it with their paths, after its own drop handling.
    desktop = new DesktopServices(*this);
    connect(desktop, &DesktopServices::FilesDropped, this, [this](const QStringList& paths) {
        Json list = Json::array();
        for (const QString& path : paths)
            list.push_back(path.toStdString());
        SendMessage(QStringLiteral("filesDropped"), Json{{"paths", std::move(list)}});
    });
    // The subclass's Opening cannot run from here: virtual calls in a constructor stop at View.
    QMetaObject::invokeMethod(this, &View::onOpening, Qt::QueuedConnection);
}

View::~View() {
    // No print under way answers through the page's table, which goes with the window's members.
    desktop->Close();
    // The loader may still be working; it is asked to stop and awaited before its owner goes.
    loader.reset();
    // A window destroyed without closing still takes its child with it.
    if (mLifecycle != Lifecycle::Closed && !isRemote)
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
    // A web engine that cannot start ends the process without a word; the user sees why instead,
    // before a child is started for a page that could not be shown.
    RequireEngineCanStart();
    Opening();
    desktop->SetLoginItem(DesktopServices::ThisApplication(mProject.BundleID, mProject.LoginOptions));
    // The project's schemes are known from here on.
    if (auto* app = Application::Instance()) {
        connect(app, &Application::OpenRequestsWaiting, this, &View::takeOpenRequests);
        takeOpenRequests();
    }
    // An application that carries its own version names it after the host's.
    mUserAgent = UserAgentWithApp(mUserAgent, QCoreApplication::applicationName(), mProject.Version);
    page.Channel().SetUserAgent(mUserAgent);
    totpInstance.Secret = mProject.BundleID;
    // A development run starts the project's own child where it is: its data folder holds no
    // shipped copy, so nothing is installed over it.
    QString shippedFrom = resourceFolder;
    const TessavinBundle::Project* sequenceProject = &mProject;
    if (!developmentFolder.isEmpty()) {
        developmentProject = std::make_unique<TessavinBundle::Project>(
            DevelopmentMode::Prepare(mProject, developmentFolder, Platform::ApplicationDataFolder()));
        sequenceProject = developmentProject.get();
        shippedFrom = QDir(Platform::ApplicationDataFolder()).filePath(developmentProject->BundleID);
    }
    launcher = std::make_unique<ChildLauncher>(shippedFrom, mUserAgent, mTimings.Readiness);
    sequence = std::make_unique<LoadSequence>(*sequenceProject, Platform::ApplicationDataFolder(), dbSettings,
                                              *launcher, mUserAgent);
    heartbeat.SetInterval(mTimings.HeartbeatInterval);

    loader = std::make_unique<LoaderThread>(*sequence);
    connect(loader.get(), &LoaderThread::Posted, this, &View::onLoaderMessage, Qt::QueuedConnection);
    connect(loader.get(), &LoaderThread::Failed, this, &View::onLoaderFailed, Qt::QueuedConnection);
    connect(loader.get(), &LoaderThread::HostUpdateReady, this, &View::onHostUpdateReady,
            Qt::QueuedConnection);
    loader->start();
    // The engine's start-up runs on this thread while the loader thread starts the child.
    engineWarmUp = std::make_unique<EngineWarmUp>();
}

void View::onHostUpdateReady(const QString& file) {
    // The new host takes over once the desktop has opened its file; the window then closes,
    // which also calls off the rest of the load sequence.
    if (isClosing()) {
        loader->AnswerHostUpdate(true);
        return;
    }
    HostOpenOptions options;
    options.Types = mProject.HostUpdateTypes;
    OpenHostUpdate(
        file, this,
        [this](bool opened) {
            if (opened && !isClosing())
                Quit();
            loader->AnswerHostUpdate(isClosing());
        },
        options);
}

void View::onLoaderMessage(const LoaderRecord& record) {
    if (isClosing())
        return;
    if (record.State == Complete) {
        buildViewer(*record.Result);
        return;
    }
    mState = LoadStates(record.State);
    mStateValue = record.Value.value_or(-1.0);
    LoadStatusChanged();
}

void View::onLoaderFailed(const QString& message) {
    // The sequence has ended: what it found out stays known, for diagnostics.
    dataPath = sequence->SoFar().DataPath;
    URL = sequence->SoFar().URL;
    if (isClosing()) {
        qCWarning(logBundle).noquote() << "Load sequence ended after closing began:" << message;
        return;
    }
    // Raised again here, on the user-interface thread, where the application's handler catches it.
    raiseException(message);
}

void View::buildViewer(const LoadResult& loaded) {
    dataPath = loaded.DataPath;
    appConfig = loaded.AppConfig;
    isRemote = loaded.Remote;
    URL = loaded.URL;
    const QSslCertificate pinned = isRemote ? QSslCertificate() : loaded.Launch.Certificate;
    // A child that took a launch secret shares it, not the public bundle identifier.
    if (!loaded.Launch.Secret.isEmpty())
        totpInstance.Secret = QString::fromLatin1(loaded.Launch.Secret);
    page.Open(loaded, resourceFolder, totpInstance);

    mState = BuildingView;
    LoadStatusChanged();

    viewer = new HtmlViewer(this, {QUrl(URL), pinned, loaded.Launch.PortSecure}, mUserAgent);
    connect(viewer, &HtmlViewer::DocumentComplete, this, &View::onViewerDocumentComplete);
    connect(viewer, &HtmlViewer::TitleChanged, this, &View::onViewerTitleChanged);
    connect(viewer, &HtmlViewer::LinkPressed, this,
            [this](const QString& url) { raiseLater([this, url] { LinkPressed(url); }); });
    connect(viewer, &HtmlViewer::HashtagSeen, this, &View::onViewerHashtag);
    PositionViewer(viewer->WebView());
    // The page's prefers-color-scheme follows the application's appearance, from its first document.
    if (auto* app = Application::Instance()) {
        TessavinBundle::Appearance& appearance = app->Appearance();
        QWebEnginePage& shown = *viewer->WebView()->page();
        PageAppearance::Apply(shown, appearance.EngineIsDark(), appearance.IsDark());
        connect(&appearance, &Appearance::Changed, viewer, [&shown, &appearance](bool dark) {
            PageAppearance::Apply(shown, appearance.EngineIsDark(), dark);
        });
    }

    if (!URL.isEmpty()) {
        desktop->Attach(*viewer->WebView(), QUrl(URL));
        page.Attach(*viewer, QUrl(URL));
        viewer->Load();
        Heartbeat::ChildRuns childRuns;
        if (!loaded.Launch.BinaryFile.isEmpty())
            childRuns = [process = loaded.Launch.Process] { return !Platform::ChildHasEnded(process); };
        heartbeat.Start(QUrl(URL), mUserAgent, pinned, std::move(childRuns));
    }
    if (developmentProject && !isRemote) {
        pageReloader =
            std::make_unique<PageReloader>(QDir(developmentFolder).filePath(QStringLiteral("www")));
        connect(pageReloader.get(), &PageReloader::Changed, this, &View::onPageFilesChanged);
    }
    heartbeat.SetEnabled(mHeartbeatEnabled);
    engineWarmUp.reset();

    RememberedGeometry::Restore(
        *this, [this](const QString& name, const QVariant& fallback) { return SettingRead(name, fallback); });

    mLifecycle = Lifecycle::Open;
    mState = Complete;
    LoadStatusChanged();
}

void View::onPageFilesChanged() {
    if (isClosing() || !viewer)
        return;
    qCInfo(logBundle).noquote() << "Development run: the page's files changed; reloading"
                                << viewer->WebView()->url().toString();
    // Past the cache, so that every changed file comes fresh.
    viewer->WebView()->triggerPageAction(QWebEnginePage::ReloadAndBypassCache);
}

void View::SetHeartbeatEnabled(bool enabled) {
    mHeartbeatEnabled = enabled;
    heartbeat.SetEnabled(enabled);
}

void View::applicationKill() {
    if (launcher)
        launcher->StopStarted();
}

// Viewer and heartbeat

bool View::onHeartbeatFailed(qint64 seconds) {
    if (isClosing())
        return true;
    return HeartbeatFailed(seconds);
}

void View::raiseLater(std::function<void()> event) {
    QMetaObject::invokeMethod(
        this,
        [this, event = std::move(event)] {
            if (!isClosing())
                event();
        },
        Qt::QueuedConnection);
}

void View::onViewerHashtag(const QString& hashtag) {
    if (hashtag.compare(LastHashtag, Qt::CaseInsensitive) == 0)
        return;
    LastHashtag = hashtag;
    raiseLater([this, hashtag] { HashtagChanged(hashtag); });
}

void View::onViewerDocumentComplete(const QString& url) {
    if (isClosing())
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

// What the page services ask of the window

QVariant View::PageSettingRead(const QString& name, const QString& fallback) {
    return SettingRead(name, fallback);
}

void View::PageSessionStarted() {
    pageSessionStarted = true;
    takeOpenRequests();
}

void View::takeOpenRequests() {
    if (auto* app = Application::Instance())
        for (const OpenRequest& request : app->TakeOpenRequests())
            waitingOpenItems << request.Items(mProject.URLSchemes);
    if (!pageSessionStarted || waitingOpenItems.isEmpty())
        return;
    raiseLater([this, items = std::exchange(waitingOpenItems, {})] { OpenRequested(items); });
}

void View::PageSettingWrite(const QString& name, const QString& value) {
    SettingWrite(name, value);
}

void View::PageSetModified(bool modified) {
    SetModified(modified);
}

void View::PageQuit(int exitCode) {
    quitWith(exitCode);
}

void View::PageMessage(const QString& name, const Json& parameters) {
    MessageReceived(name, parameters);
}

QWidget& View::PageWidget() {
    return *this;
}

void View::quitWith(int exitCode) {
    if (auto* app = Application::Instance()) {
        app->QuitWith(exitCode);
        return;
    }
    // A close that the window vetoes leaves the exit code as it was.
    const int before = std::exchange(quitStatus, exitCode);
    if (!close())
        quitStatus = before;
}

// Public operations

void View::Quit() {
    close();
}

void View::SendMessage(const QString& name, const Json& data) {
    page.Channel().SendMessage(name, data);
}

SettingsStore& View::connectedSettings() {
    // A setting asked for before the loader has opened the store opens it here.
    const QString dataName = developmentProject ? developmentProject->BundleID : mProject.BundleID;
    if (!dbSettings.HasConnection() && !dbSettings.Connect(Platform::ApplicationDataFolder(), dataName))
        raiseException(QStringLiteral("Unable to locate user path."));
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

RememberedGeometry::Write View::settingWriter() {
    return [this](const QString& name, const QVariant& value) { SettingWrite(name, value); };
}

// Window events

void View::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (mLifecycle == Lifecycle::Open && mProject.RememberPosition)
        RememberedGeometry::RememberPosition(*this, settingWriter());
}

void View::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    onResized(true);
    if (!isClosing())
        resizeSettle.start();
}

void View::onResized(bool live) {
    if (isClosing())
        return;
    if (mLifecycle == Lifecycle::Open && mProject.RememberSize)
        RememberedGeometry::RememberSize(*this, settingWriter());
    if (live)
        Resizing();
    else
        Resized();
}

void View::closeEvent(QCloseEvent* event) {
    if (mLifecycle == Lifecycle::Closed) {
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
    if (isClosing())
        return false;
    if (CancelClosing(appQuitting))
        return true;
    mLifecycle = Lifecycle::Closing;
    if (!mProject.ApplicationURL.isEmpty())
        SendMessage(QStringLiteral("internal_quit"), Json::object());
    return false;
}

void View::closing() {
    mLifecycle = Lifecycle::Closed;
    Closing();
    desktop->Close();
    page.Close(viewer);
    resizeSettle.stop();
    heartbeat.Stop();
    // A launch still under way is called off first, so that the stop below also reaches a
    // child that was started a moment ago.
    if (loader) {
        loader->requestInterruption();
        loader->wait();
    }
    if (!isRemote)
        applicationKill();
    QCoreApplication::exit(quitStatus);
}

} // namespace TessavinBundle
