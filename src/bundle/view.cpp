#include "bundle/view.h"

#include <utility>

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>

#include "bundle/application.h"
#include "core/log.h"
#include "desktop/desktop_services.h"
#include "platform/folders.h"
#include "platform/system_info.h"
#include "update/update_steps.h"

namespace TessavinBundle {

namespace {
// Secret of the TOTP instance until Opening hands it the project's bundle identifier;
// never used for a code.
constexpr auto PlaceholderSecret = "org.tessavinbundle.views";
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
      dbSettings([](const QString& line) { Platform::SystemLog(SettingsLogLevel, line); },
                 [this] { return development.DataName(mProject); }),
      resourceFolder(std::move(folder.Path)), totpInstance(QString::fromLatin1(PlaceholderSecret)),
      page(
          *this, mUserAgent, [this] { return getSystemData(); }, totpInstance),
      heartbeat([this](qint64 seconds) { return onHeartbeatFailed(seconds); }), openRequests(mProject),
      viewer(*this, page.Desktop(), LastHashtag,
             [this](const QString& name, const Json& data) { SendMessage(name, data); }),
      geometry(
          *this, mProject,
          [this](const QString& name, const QVariant& fallback) { return SettingRead(name, fallback); },
          [this](const QString& name, const QVariant& value) { SettingWrite(name, value); }),
      windows(*this, totpInstance, mProject, std::bind_front(&View::CancelClosingWindow, this)) {
    hide();
    connect(&heartbeat, &Heartbeat::QuitRequested, this, [this] {
        if (auto* app = Application::Instance())
            app->QuitWith(0);
        else
            close();
    });
    connect(&viewer, &ViewerWiring::Ready, this, &View::Ready);
    connect(&viewer, &ViewerWiring::LinkPressed, this, &View::LinkPressed);
    connect(&viewer, &ViewerWiring::HashtagChanged, this, &View::HashtagChanged);
    connect(&geometry, &GeometryWatch::Resizing, this, &View::Resizing);
    connect(&geometry, &GeometryWatch::Resized, this, &View::Resized);
    // Raised once the page request that made the session handshake has returned, as the viewer's
    // links are (see ViewerWiring).
    connect(&openRequests, &OpenRequestQueue::Due, this, &View::onOpenRequestsDue, Qt::QueuedConnection);
    // The subclass's Opening cannot run from here: virtual calls in a constructor stop at View.
    QMetaObject::invokeMethod(this, &View::onOpening, Qt::QueuedConnection);
}

View::~View() {
    // No print under way answers through the page's table, which goes with the window's members.
    viewer.Desktop().Close();
    // The loader may still be working; it is asked to stop and awaited before its owner goes.
    loader.reset();
    // A window destroyed without closing still takes its child with it.
    if (mLifecycle != Lifecycle::Closed && !isRemote)
        applicationKill();
}

// Opening and the load sequence

void View::onOpening() {
    // A web engine that cannot start ends the process without a word; the user sees why instead,
    // before a child is started for a page that could not be shown.
    RequireEngineCanStart();
    Opening();
    viewer.Desktop().SetLoginItem(DesktopServices::ThisApplication(mProject.BundleID, mProject.LoginOptions));
    viewer.SetPageRules({&mProject, &dbSettings.Store()});
    // The project's schemes are known from here on.
    if (auto* app = Application::Instance())
        openRequests.Follow(*app);
    // An application that carries its own version names it after the host's.
    mUserAgent = UserAgentWithApp(mUserAgent, QCoreApplication::applicationName(), mProject.Version);
    page.Channel().SetUserAgent(mUserAgent);
    totpInstance.Secret = mProject.BundleID;
    // A development run starts the project's own child where it is.
    const TessavinBundle::Project& sequenceProject =
        development.Prepare(mProject, Platform::ApplicationDataFolder());
    launcher = std::make_unique<ChildLauncher>(development.ShippedFrom(resourceFolder), mUserAgent,
                                               mTimings.Readiness);
    sequence = std::make_unique<LoadSequence>(sequenceProject, Platform::ApplicationDataFolder(),
                                              dbSettings.Store(), *launcher, mUserAgent);
    heartbeat.SetInterval(mTimings.HeartbeatInterval);
    viewer.SetPageBehaviours({&mProject, this, !development.ChildFolder().isEmpty()});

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

    PositionViewer(&viewer.Build({QUrl(URL), pinned, loaded.Launch.PortSecure}, mUserAgent));
    viewer.Show(page);
    windows.Open(viewer, {loaded, resourceFolder, mUserAgent, development.PageFolder()});
    if (!URL.isEmpty()) {
        Heartbeat::ChildRuns childRuns;
        if (!loaded.Launch.BinaryFile.isEmpty())
            childRuns = [process = loaded.Launch.Process] { return !Platform::ChildHasEnded(process); };
        heartbeat.Start(QUrl(URL), mUserAgent, pinned, std::move(childRuns));
    }
    if (const QString pageFolder = development.PageFolder(); !pageFolder.isEmpty() && !isRemote)
        viewer.ReloadOnChanges(pageFolder);
    heartbeat.SetEnabled(mHeartbeatEnabled);
    engineWarmUp.reset();

    geometry.Restore();

    mLifecycle = Lifecycle::Open;
    mState = Complete;
    LoadStatusChanged();
}

void View::SetHeartbeatEnabled(bool enabled) {
    mHeartbeatEnabled = enabled;
    heartbeat.SetEnabled(enabled);
}

void View::applicationKill() {
    if (launcher)
        launcher->StopStarted();
}

// Heartbeat

bool View::onHeartbeatFailed(qint64 seconds) {
    if (isClosing())
        return true;
    return HeartbeatFailed(seconds);
}

// What the page services ask of the window

QVariant View::PageSettingRead(const QString& name, const QString& fallback) {
    return SettingRead(name, fallback);
}

void View::PageMessage(const QString& name, const Json& parameters) {
    MessageReceived(name, parameters);
}

void View::onOpenRequestsDue(const QStringList& items) {
    if (!isClosing())
        OpenRequested(items);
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

// Window events

void View::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    geometry.WindowMoved();
}

void View::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    geometry.WindowResized();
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
    if (CancelClosing(appQuitting) || windows.CancelClosing(appQuitting))
        return true;
    mLifecycle = Lifecycle::Closing;
    geometry.Stop();
    viewer.Stop();
    if (!mProject.ApplicationURL.isEmpty())
        SendMessage(QStringLiteral("internal_quit"), Json::object());
    return false;
}

void View::closing() {
    mLifecycle = Lifecycle::Closed;
    Closing();
    windows.Close();
    viewer.Close(page);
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
