#include "bundle/application.h"

#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QQuickWindow>
#include <QWidget>

#include <utility>

#include "bundle/appearance.h"
#include "bundle/html_viewer.h"
#include "bundle/page_accessibility.h"
#include "bundle/single_instance.h"
#include "core/log.h"
#include "platform/engine_environment.h"

namespace TessavinBundle {

int& Application::prepareWindowSystem(int& argc, char** argv) {
    // Before the application object starts its first thread.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    Platform::ReserveEngineEnvironment(EngineFlagsFromCommandLine(arguments));
    // Screen sharing on Wayland: the engine's variable exists by now, and is only replaced.
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (const QByteArray session = EngineFlagsForSession(flags, WaylandSession()); session != flags)
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", session);
    // The web engine shares OpenGL contexts with the widgets; this must precede the
    // application object. With the engine's GPU off the windows draw its software frames in
    // software too (Platform::SoftwareDrawingFor). High-resolution drawing is on in Qt 6; keep
    // fractional scales exact.
    if (Platform::SoftwareDrawingFor(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), Platform::QuickBackendChosen()))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    else
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    return argc;
}

Application::Application(int& argc, char** argv) : QApplication(prepareWindowSystem(argc, argv), argv) {
    // Host version 1.0.0, build 0 (the build number is what the self-update compares).
    setApplicationVersion(QStringLiteral("1.0.0"));
    // Windows close through their own closing steps; the last one quits explicitly.
    setQuitOnLastWindowClosed(false);
    // A display name set before the application object existed is kept as well.
    if (QGuiApplication::applicationDisplayName() != applicationName())
        mDisplayName = QGuiApplication::applicationDisplayName();
    keepDisplayNameOutOfTitles();
    // Before any window and before the web engine starts, which takes its colour scheme once.
    mAppearance = std::make_unique<TessavinBundle::Appearance>(arguments());
    // Qt's accessibility, and with it the pages', follows the desktop's assistive technology.
    mAccessibility = std::make_unique<PageAccessibility>();
    // This start's own items wait for the window, which opens them once its page is ready.
    OpenRequest own{OpenRequest::ArgumentsOf(arguments()), QDir::currentPath()};
    if (!own.IsEmpty())
        mOpenRequests.append(std::move(own));
    connect(this, &QGuiApplication::applicationDisplayNameChanged, this,
            &Application::keepDisplayNameOutOfTitles);
    QMetaObject::invokeMethod(
        this, [this] { Opening(); }, Qt::QueuedConnection);
}

Application::~Application() = default;

void Application::keepDisplayNameOutOfTitles() {
    // An empty display name that is set (unlike one never set) is never appended: every
    // title ends with it. A name set later by the application is moved here instead.
    const QString name = QGuiApplication::applicationDisplayName();
    if (name.isEmpty())
        return;
    if (mQtDisplayNameCleared)
        mDisplayName = name;
    mQtDisplayNameCleared = true;
    setApplicationDisplayName(QString());
}

QString Application::DisplayName() const {
    return mDisplayName.isEmpty() ? applicationName() : mDisplayName;
}

Application* Application::Instance() {
    return qobject_cast<Application*>(QCoreApplication::instance());
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        UnhandledException(QString::fromUtf8(error.what()));
    } catch (...) {
        UnhandledException(QString());
    }
    return true;
}

bool Application::EnsureSingleInstance(const QString& bundleId) {
    if (mInstance)
        return true;
    auto instance = std::make_unique<SingleInstance>(bundleId);
    if (!instance->IsRunningInstance()) {
        // The items go to the running window: this start opens nothing of its own.
        const OpenRequest own = mOpenRequests.isEmpty() ? OpenRequest() : mOpenRequests.takeFirst();
        const bool taken = instance->AskRunningInstanceToOpen(own, SingleInstance::HandOverTimeoutMs);
        if (!taken)
            qCWarning(logBundle).noquote()
                << QStringLiteral(
                       "This start ends without opening anything: the application is already running "
                       "and did not take %1.")
                       .arg(own.IsEmpty() ? QStringLiteral("the request to come to the front")
                                          : QStringLiteral("this start's items (%1)")
                                                .arg(own.Arguments.join(QLatin1String(", "))));
        mHandOverExitCode = taken ? 0 : HandOverFailedExitCode;
        return false;
    }
    connect(instance.get(), &SingleInstance::ActivationRequested, this, [this] {
        qCInfo(logBundle) << "Started again: bringing the running windows to the front.";
        BringToFront();
    });
    connect(instance.get(), &SingleInstance::OpenRequested, this, &Application::QueueOpenRequest);
    mInstance = std::move(instance);
    return true;
}

QList<OpenRequest> Application::TakeOpenRequests() {
    return std::exchange(mOpenRequests, {});
}

void Application::QueueOpenRequest(const OpenRequest& request) {
    mOpenRequests.append(request);
    emit OpenRequestsWaiting();
}

void Application::BringToFront() {
    for (QWidget* widget : topLevelWidgets()) {
        const Qt::WindowType type = widget->windowType();
        if (!widget->isVisible() || type == Qt::Desktop || type == Qt::Popup || type == Qt::ToolTip)
            continue;
        if (widget->isMinimized())
            widget->setWindowState(widget->windowState() & ~Qt::WindowMinimized);
        widget->raise();
        widget->activateWindow();
    }
}

void Application::ShowErrorMessage(const QString& message) {
    QMessageBox box;
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(DisplayName());
    box.setTextFormat(Qt::PlainText);
    box.setText(message);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

bool Application::UnhandledException(const QString& message) {
    if (mHandlingError) {
        qCCritical(logBundle).noquote() << "Further unhandled error while quitting:" << message;
        return true;
    }
    mHandlingError = true;
    qCCritical(logBundle).noquote() << "Unhandled error:" << message;
    ShowErrorMessage(message);
    QuitWith(0);
    mHandlingError = false;
    return true;
}

void Application::QuitWith(int exitCode) {
    mQuitting = true;
    // Hidden windows are closed too: a bundle window that is still loading must stop its child.
    QList<QPointer<QWidget>> windows;
    for (QWidget* widget : topLevelWidgets()) {
        const Qt::WindowType type = widget->windowType();
        if (widget->isWindow() && type != Qt::Desktop && type != Qt::Popup && type != Qt::ToolTip)
            windows.append(widget);
    }
    for (const QPointer<QWidget>& window : windows) {
        if (window && !window->close()) {
            mQuitting = false;
            return;
        }
    }
    mQuitting = false;
    exit(exitCode);
}

} // namespace TessavinBundle
