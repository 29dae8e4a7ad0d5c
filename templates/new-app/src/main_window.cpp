#include "main_window.h"

#include <algorithm>

#include <QCoreApplication>
#include <QProgressDialog>

#include "app_settings.h"
#include "app_version.h"
#include "update/updater.h"
#include "widgets/unsaved_changes.h"

namespace {
// The question before a window with unsaved changes closes, in the application's words.
TessavinBundle::UnsavedChangesQuestion closeQuestion() {
    TessavinBundle::UnsavedChangesQuestion question;
    question.Message = QString::fromUtf8(AppCloseQuestion);
    question.Title = QString::fromUtf8(AppCloseTitle);
    question.CloseCaption = QString::fromUtf8(AppCloseButton);
    question.KeepCaption = QString::fromUtf8(AppKeepOpenButton);
    return question;
}
} // namespace

void MainWindow::Opening() {
    Project().BundleID = QString::fromLatin1(BundleIdentifier);
    Project().ExecutableName = QString::fromLatin1(ChildName);
    // This application's own release (CMakeLists.txt): the user agent names it, and the
    // self-update compares the build number with the manifest's "parent" version.
    Project().Version = QString::fromLatin1(AppVersionText);
    Project().BuildNumber = AppBuildNumber;
    // Where updates come from and the key they are signed with (CMakeLists.txt); no key there
    // leaves the project without one, and unsigned updates are taken.
    Project().UpdateURL = QString::fromUtf8(AppUpdateURL);
    if (*AppUpdatePublicKey)
        Project().UpdatePublicKey = QString::fromUtf8(AppUpdatePublicKey);
    Project().AllowLegacyReleaseStatements = AppAllowLegacyReleaseStatements;
    Project().AllowUnsignedHttpUpdates = AppAllowUnsignedHttpUpdates;
    Project().RememberSize = true;
    // Downloads saved without the dialog (CMakeLists.txt).
    Project().SaveDownloadsWithoutAsking = AppSaveDownloadsWithoutAsking;
    // Zoom and the find bar (CMakeLists.txt).
    Project().Zoom = AppPageZoom;
    Project().FindInPage = AppFindInPage;
    // Links of these schemes (new-app --scheme) reach OpenRequested; any other is refused.
    Project().URLSchemes = {__URL_SCHEMES__};
    // The options a start at login repeats; add the application's own user-facing ones here.
    Project().LoginOptions = {QStringLiteral("--appearance=")};
    resize(900, 640);
}

bool MainWindow::CancelClosing(bool appQuitting) {
    if (!AppAskBeforeClosing)
        return false;
    return closeQuestion().KeepOpen(IsModified(), appQuitting, this);
}

// The same question for a window that the page opened beside this one (window.open).
bool MainWindow::CancelClosingWindow(QWidget& window, bool modified, bool appQuitting) {
    if (!AppAskBeforeClosing)
        return false;
    return closeQuestion().KeepOpen(modified, appQuitting, &window);
}

void MainWindow::OpenRequested(const QStringList& items) {
    TessavinBundle::Json list = TessavinBundle::Json::array();
    for (const QString& item : items)
        list.push_back(item.toStdString());
    SendMessage(QStringLiteral("open"), TessavinBundle::Json{{"items", std::move(list)}});
}

// Methods of the page that are not the bundle's own arrive here; the answer goes back to the
// page through the child, as a message of the same name.
void MainWindow::MessageReceived(const QString& name, const TessavinBundle::Json& parameters) {
    if (name == QLatin1String("greet")) {
        std::string who = "stranger";
        if (parameters.is_object() && parameters.contains("name") && parameters["name"].is_string())
            who = parameters["name"].get<std::string>();
        SendMessage(name, TessavinBundle::Json{{"greeting", "Hello, " + who + ", from the window"}});
    }
}

// The load records carry the download's percent while an update installs (or an unknown length);
// the next record, without one, ends it.
void MainWindow::LoadStatusChanged() {
    const double value = LoadingStateValue();
    if (LoadingState() != UpdatingApplication || !(value >= 0)) {
        if (updateProgress)
            updateProgress->hide();
        return;
    }
    if (!updateProgress) {
        updateProgress = new QProgressDialog(this);
        updateProgress->setWindowTitle(
            QStringLiteral("Updating %1").arg(QCoreApplication::applicationName()));
        updateProgress->setWindowTitle(
            QStringLiteral("Updating %1").arg(QCoreApplication::applicationName()));
        updateProgress->setLabelText(QStringLiteral("Installing the update..."));
        // The update installs whole or not at all; nothing to cancel halfway.
        updateProgress->setCancelButton(nullptr);
        updateProgress->setAutoClose(false);
        updateProgress->setAutoReset(false);
        updateProgress->setMinimumDuration(0);
    }
    if (TessavinBundle::IsIndeterminate(value)) {
        updateProgress->setRange(0, 0);
    } else {
        updateProgress->setRange(0, 100);
        updateProgress->setValue(int(std::min(value, 100.0)));
    }
    updateProgress->show();
}
