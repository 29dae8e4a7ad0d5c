#include "files/file_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>

namespace TessavinBundle {

namespace {
FileDialog::Presenter& installedPresenter() {
    static FileDialog::Presenter presenter;
    return presenter;
}

// The folder of the last choice in this process. Dialogs run on the user-interface thread only.
QString& lastFolder() {
    static QString folder;
    return folder;
}

bool isFolder(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isDir();
}
} // namespace

QString FileDialog::StartFolder() const {
    if (isFolder(InitialFolder))
        return QDir::toNativeSeparators(QFileInfo(InitialFolder).absoluteFilePath());
    if (isFolder(lastFolder()))
        return lastFolder();
    return QDir::toNativeSeparators(QDir::homePath());
}

void FileDialog::ForgetLastFolder() {
    lastFolder().clear();
}

FileDialog::PresenterOverride::PresenterOverride(Presenter presenter)
    : mPrevious(std::exchange(installedPresenter(), std::move(presenter))) {}

FileDialog::PresenterOverride::~PresenterOverride() {
    installedPresenter() = std::move(mPrevious);
}

QStringList FileDialog::Show() const {
    const Presenter& presenter = installedPresenter();
    QStringList chosen = presenter ? presenter(*this) : ShowDialog();
    if (!chosen.isEmpty()) {
        // Where the user was, before any link is followed.
        const QFileInfo first(chosen.first());
        lastFolder() =
            QDir::toNativeSeparators(Mode == ChooseFolder ? first.absoluteFilePath() : first.absolutePath());
    }
    for (QString& path : chosen) {
        path = QDir::toNativeSeparators(path);
        if (Mode == OpenFiles && FollowAlias) {
            const QFileInfo item(path);
            // A link whose target is gone stays as chosen: there is nothing else to name.
            if (item.isSymLink() && !item.canonicalFilePath().isEmpty())
                path = QDir::toNativeSeparators(item.canonicalFilePath());
        }
    }
    return chosen;
}

QStringList FileDialog::ShowDialog() const {
    // No parent: the dialog is modal to the whole application, not sheet-like to one window.
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Links are answered as chosen; Show resolves them as the request says.
    dialog.setOption(QFileDialog::DontResolveSymlinks);
    dialog.setWindowModality(Qt::ApplicationModal);
    switch (Mode) {
    case OpenFiles:
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(AllowMultipleSelections ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        break;
    case ChooseFolder:
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::Directory);
        break;
    case SaveFile:
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        break;
    }
    if (!Title.isEmpty())
        dialog.setWindowTitle(Title);
    if (!ActionButtonCaption.isEmpty())
        dialog.setLabelText(QFileDialog::Accept, ActionButtonCaption);
    if (!CancelButtonCaption.isEmpty())
        dialog.setLabelText(QFileDialog::Reject, CancelButtonCaption);
    // Qt's own default would be the working folder, which means nothing to the user.
    dialog.setDirectory(StartFolder());
    if (!Filter.isEmpty())
        dialog.setNameFilter(Filter);
    if (!SuggestedFilename.isEmpty())
        dialog.selectFile(SuggestedFilename);
    if (!PromptText.isEmpty()) {
        // Qt's dialog has no place for a message of its own: it goes in a row under the list.
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
            auto* prompt = new QLabel(PromptText, &dialog);
            prompt->setObjectName(QStringLiteral("promptLabel"));
            prompt->setWordWrap(true);
            prompt->setTextFormat(Qt::PlainText);
            grid->addWidget(prompt, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

} // namespace TessavinBundle
