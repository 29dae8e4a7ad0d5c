#include "shell/window_main.h"

#include <cmath>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QWebEngineView>

#include "core/log.h"
#include "platform/desktop_open.h"
#include "shell/pictures.h"
#include "shell/scanner.h"
#include "update/update_key.h"
#include "widgets/edge_anchor.h"
#include "widgets/message_dialog.h"
#include "widgets/unsaved_changes.h"

using TessavinBundle::EdgeAnchor;
using TessavinBundle::Json;
using TessavinBundle::logShell;
using TessavinBundle::MessageDialog;

namespace {

constexpr QColor HeaderColour(0x00, 0x7C, 0xFB);

MessageDialog connectionLostQuestion(QWidget* window) {
    MessageDialog dialog;
    dialog.Message = QStringLiteral("Child application connection lost.\nWhat would you like to do?");
    dialog.ActionButton.Caption = QStringLiteral("Wait");
    dialog.CancelButton.Caption = QStringLiteral("Quit");
    dialog.CancelButton.Visible = true;
    dialog.Parent = window;
    return dialog;
}

MessageDialog navigateQuestion(const QString& url, QWidget* window) {
    MessageDialog dialog;
    dialog.Title = QStringLiteral("Navigate to Site");
    dialog.Message = QStringLiteral("You have a pressed a link to the external web site:\n\n") + url +
                     QStringLiteral("\n\nDo you wish to view this page in your web browser?");
    dialog.CancelButton.Visible = true;
    dialog.Parent = window;
    return dialog;
}

// A message with a single "OK", modal to the application.
MessageDialog plainMessage(const QString& text) {
    MessageDialog dialog;
    dialog.Message = text;
    return dialog;
}

// Only web pages go to the browser: any other scheme would be handed to whatever program
// the system associates with it (a file: link could open a local program).
bool isWebAddress(const QUrl& url) {
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

} // namespace

windowMain::windowMain() {
    setWindowTitle(QStringLiteral("TessavinBundle"));
    // A document window with close, minimise and maximise buttons and no full-screen button.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setMinimumSize(64, 64);
    setMaximumSize(32000, 32000);
    resize(900, 875);

    const QIcon icon = Picture::Named(QStringLiteral("logo_50x50")).Icon();
    setWindowIcon(icon);
    // Dialogs and any window without its own icon carry the demo's mark as well.
    QApplication::setWindowIcon(icon);

    scanner = new Scanner(this);
    connect(scanner, &Scanner::ScanCancelled, this, &windowMain::scanner_ScanCancelled);
    connect(scanner, &Scanner::ScanCompleted, this, &windowMain::scanner_ScanCompleted);
    connect(scanner, &Scanner::ScanFailed, this, &windowMain::scanner_ScanFailed);

    rectHeader = new QWidget(this);
    rectHeader->setObjectName(QStringLiteral("rectHeader"));
    rectHeader->setGeometry(0, 0, 900, 81);
    QPalette colours = rectHeader->palette();
    colours.setColor(QPalette::Window, HeaderColour);
    rectHeader->setPalette(colours);
    rectHeader->setAutoFillBackground(true);
    EdgeAnchor::Attach(rectHeader, Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge);

    canvasLogo = new Canvas(rectHeader);
    canvasLogo->setObjectName(QStringLiteral("canvasLogo"));
    canvasLogo->setGeometry(94, 0, 413, 80);
    canvasLogo->SetBackdrop(&Picture::Named(QStringLiteral("logo_light_full400")));
}

windowMain::~windowMain() = default;

std::optional<QString> windowMain::LoadStatusText(qint64 state) {
    switch (state) {
    case LoadingVersionData:
        return QStringLiteral("Loading current version data...");
    case UpdatingApplication:
        return QStringLiteral("Updating application...");
    case CopyingApplication:
        return QStringLiteral("Copying application...");
    case LaunchingApplication:
        return QStringLiteral("Launching application...");
    case BuildingView:
        return QStringLiteral("Building view...");
    default:
        return std::nullopt;
    }
}

void windowMain::Opening() {
    splashScreen = std::make_unique<windowSplash>();
    splashScreen->show();

    auto& project = Project();
    project.BundleID = QString::fromLatin1(BundleIdentifier);
    project.ExecutableName = QStringLiteral("tessavinbundleweb");
    project.UpdateURL = QString::fromLatin1(UpdateAddress);
    // A developer's own update server and key. The demo never runs without a key: a variable set
    // but empty or malformed refuses every update rather than accepting unsigned ones.
    if (qEnvironmentVariableIsSet("TESSAVINBUNDLE_UPDATE_URL"))
        project.UpdateURL = qEnvironmentVariable("TESSAVINBUNDLE_UPDATE_URL");
    project.UpdatePublicKey = TessavinBundle::UpdateKeyWithOverride(QString::fromLatin1(UpdatePublicKey),
                                                                    "TESSAVINBUNDLE_UPDATE_PUBLIC_KEY");
    project.RememberPosition = true;
    project.RememberSize = true;
    project.URLSchemes = {QString::fromLatin1(URLScheme)};
    // A start at login keeps the tray item and a forced appearance, nothing else of this start.
    project.LoginOptions = {QStringLiteral("--tray"), QStringLiteral("--appearance=")};

    // Developers can try the other modes without rebuilding the demo.
    const QStringList arguments = QCoreApplication::arguments();
    for (const QString& argument : arguments.mid(1)) {
        if (argument == QLatin1String("--secure"))
            project.Secure = true;
        else if (argument == QLatin1String("--child-debugging"))
            project.ChildIsDebugging = true;
        else if (argument.startsWith(QLatin1String("--remote=")))
            project.ApplicationURL = argument.mid(9);
        else if (argument == QLatin1String("--tray"))
            installTrayItem();
    }
}

void windowMain::installTrayItem() {
    if (trayItem)
        return;
    const QString missing = trayItemMain::MissingTray();
    if (!missing.isEmpty()) {
        qCWarning(logShell).noquote() << "No tray item:" << missing << "- the demo goes on without it.";
        return;
    }
    trayItem = std::make_unique<trayItemMain>(this);
    trayItem->show();
}

void windowMain::LoadStatusChanged() {
    if (!splashScreen)
        return;
    if (const auto text = LoadStatusText(LoadingState()))
        splashScreen->SetStatus(*text);
    // Every state carries its value: a record without one hides the progress bar again.
    splashScreen->SetStatusValue(LoadingStateValue());
}

void windowMain::PositionViewer(QWebEngineView* viewer) {
    const int top = rectHeader->height();
    viewer->setGeometry(viewer->x(), top, viewer->width(), height() - top);
}

void windowMain::Ready() {
    if (splashScreen && splashScreen->isVisible())
        splashScreen->close();
}

void windowMain::Resized() {
    centreLogo();
}

void windowMain::Resizing() {
    centreLogo();
}

void windowMain::centreLogo() {
    const double left = (rectHeader->width() - canvasLogo->width()) / 2.0;
    canvasLogo->move(int(std::trunc(left)), canvasLogo->y());
}

bool windowMain::CancelClosing(bool appQuitting) {
    // Asked only when the user closes the window: a termination signal or the page's quit ends
    // the application without a question that nobody may be there to answer.
    return TessavinBundle::UnsavedChangesQuestion().KeepOpen(IsModified(), appQuitting);
}

bool windowMain::CancelClosingWindow(QWidget& window, bool modified, bool appQuitting) {
    TessavinBundle::UnsavedChangesQuestion question;
    question.Message = QStringLiteral("You have unsaved changes. Do you wish to close this window?");
    return question.KeepOpen(modified, appQuitting, &window);
}

bool windowMain::HeartbeatFailed(qint64 /*secondsSinceFirstFailure*/) {
    if (connectionLostQuestion(this).Show() != MessageDialog::ActionPressed)
        return false;
    // Carry on without watching the child: no further beats, so no further questions.
    SetHeartbeatEnabled(false);
    return true;
}

void windowMain::LinkPressed(const QString& url) {
    const QUrl target(url);
    if (!isWebAddress(target)) {
        plainMessage(QStringLiteral("This link cannot be opened in your web browser:\n\n") + url).Show();
        return;
    }
    if (navigateQuestion(url, this).Show() != MessageDialog::ActionPressed)
        return;
    if (!OpenInBrowser(target))
        plainMessage(QStringLiteral("Your web browser could not be started for this link:\n\n") + url).Show();
}

void windowMain::HashtagChanged(const QString& hashtag) {
    plainMessage(QStringLiteral("Hashtag Changed: ") + hashtag).Show();
}

bool windowMain::OpenInBrowser(const QUrl& url) {
    // Not QDesktopServices: the browser it starts would inherit the host's descriptors.
    return TessavinBundle::Platform::OpenWithDesktop(QString::fromLatin1(url.toEncoded()));
}

void windowMain::MessageReceived(const QString& name, const Json& /*parameters*/) {
    if (name.compare(QLatin1String("barcode"), Qt::CaseInsensitive) == 0)
        scanner->Start();
}

void windowMain::OpenRequested(const QStringList& items) {
    Json list = Json::array();
    for (const QString& item : items)
        list.push_back(item.toStdString());
    qCInfo(logShell).noquote() << "Handing the page" << items.size() << "item(s) to open.";
    SendMessage(QStringLiteral("open"), Json{{"items", std::move(list)}});
}

void windowMain::Closing() {
    // Nobody is left to take the result.
    scanner->Abandon();
}

void windowMain::scanner_ScanCompleted(const QString& text) {
    // "result" before "value": the page sees the keys in this order.
    Json answer = Json::object();
    answer["result"] = true;
    answer["value"] = text.toStdString();
    SendMessage(QStringLiteral("barcode"), answer);
}

void windowMain::scanner_ScanCancelled() {
    SendMessage(QStringLiteral("barcode"), Json{{"result", false}});
}

void windowMain::scanner_ScanFailed() {
    SendMessage(QStringLiteral("barcode"), Json{{"result", false}});
}
