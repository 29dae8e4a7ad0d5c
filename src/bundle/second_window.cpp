#include "bundle/second_window.h"

#include <QCloseEvent>
#include <QPointer>
#include <QWebEnginePage>

#include "bundle/application.h"
#include "bundle/user_agent.h"
#include "desktop/desktop_services.h"

namespace TessavinBundle {

namespace {
// How far a new window sits below and to the right of the one that opened it, so that it does
// not hide that window exactly.
constexpr QPoint CascadeStep{32, 32};
} // namespace

SecondWindow::SecondWindow(PageWindow& main, const TOTP& totp, const Project& project, const Launch& launch,
                           int number, CloseQuestion ask, const QWidget* opener)
    : QWidget(nullptr), mMain(main), mNumber(number), mAsk(std::move(ask)),
      mPage(
          *this, launch.UserAgent, [] { return CurrentSystemData(); }, totp),
      mViewer(*this, mPage.Desktop(), mLastHashtag,
              [this](const QString& name, const Json& data) { mPage.Channel().SendMessage(name, data); }),
      mGeometry(
          *this, project,
          // Through the main window's setting methods, as texts under this window's own names.
          [this](const QString& name, const QVariant& fallback) {
              return mMain.PageSettingRead(SettingName(mNumber, name), fallback.toString());
          },
          [this](const QString& name, const QVariant& value) {
              mMain.PageSettingWrite(SettingName(mNumber, name), value.toString());
          }) {
    if (opener) {
        resize(opener->size());
        move(opener->pos() + CascadeStep);
    }
    mPage.Open(launch.Loaded, launch.ResourceFolder, totp);
    if (launch.LoginItem)
        mViewer.Desktop().SetLoginItem(*launch.LoginItem);
    mViewer.SetPageRules(launch.Rules);
    mViewer.SetPageBehaviours(launch.Behaviours);
    mViewer.Build(launch.Site, launch.UserAgent);
    // The engine fills the page from the one that asked; the window shows with its first document.
    mViewer.Show(mPage, false);
    connect(&mViewer, &ViewerWiring::LinkPressed, this, &SecondWindow::LinkPressed);
    // The page's own window.close() (or its opener's handle.close()) is a close like any other.
    if (QWebEnginePage* page = mViewer.Viewer()->Page())
        connect(page, &QWebEnginePage::windowCloseRequested, this, &QWidget::close, Qt::QueuedConnection);
    if (!launch.ReloadFolder.isEmpty() && !launch.Loaded.Remote)
        mViewer.ReloadOnChanges(launch.ReloadFolder);
    mGeometry.Restore();
}

SecondWindow::~SecondWindow() {
    // No print under way answers through the page's table, which goes with the window's members.
    mViewer.Desktop().Close();
}

QString SecondWindow::SettingName(int number, const QString& part) {
    return QStringLiteral("window%1.%2").arg(number).arg(part);
}

void SecondWindow::CloseNow() {
    if (mClosed)
        return;
    closing();
    hide();
}

void SecondWindow::closeEvent(QCloseEvent* event) {
    if (!mClosed) {
        const Application* app = Application::Instance();
        if (mAsk && mAsk(*this, isWindowModified(), app && app->IsQuitting())) {
            event->ignore();
            return;
        }
        closing();
    }
    event->accept();
}

void SecondWindow::closing() {
    mClosed = true;
    mGeometry.Stop();
    mViewer.Stop();
    // The window may go once its viewer has: at once, or once a request of its page that is
    // under way (its dialog turning the event loop, or the very request that closed it) returns.
    QPointer<QWebEngineView> view = mViewer.WebView();
    mViewer.Close(mPage);
    if (view)
        connect(view, &QObject::destroyed, this, &SecondWindow::Finished, Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(this, &SecondWindow::Finished, Qt::QueuedConnection);
}

void SecondWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    mGeometry.WindowMoved();
}

void SecondWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    mGeometry.WindowResized();
}

} // namespace TessavinBundle
