#pragma once
// The dialogs in which the user picks files, a folder or a place to save, described as plain
// data and shown application-modal. Every such dialog goes through FileDialog::Show, so tests
// can answer without a person (PresenterOverride) and a few tests can drive the real dialog.

#include <functional>

#include <QString>
#include <QStringList>

namespace TessavinBundle {

class FileDialog {
public:
    enum Kind {
        OpenFiles,    // one or more existing files
        ChooseFolder, // one folder
        SaveFile,     // a file name to write, existing or not
    };

    Kind Mode = OpenFiles;
    QString Title;
    // Shown under the file list.
    QString PromptText;
    // Empty captions keep the dialog's own ("Open", "Save", "Choose", "Cancel").
    QString ActionButtonCaption;
    QString CancelButtonCaption;
    // Qt's name-filter syntax: "Text files (*.txt *.md)", several joined by ";;".
    QString Filter;
    QString SuggestedFilename;
    // Open dialog only.
    bool AllowMultipleSelections = false;
    // Open dialog only: a chosen link is answered as the file it names.
    bool FollowAlias = true;
    // A native folder to open in; ignored when empty or when it is no existing folder.
    QString InitialFolder;

    // The folder the dialog opens in: InitialFolder when it is an existing folder, else the
    // folder a dialog of this process last ended in with a choice (the chosen item's folder; for
    // a folder dialog the chosen folder) while it still exists, else the user's home folder.
    // Never the process's working folder.
    QString StartFolder() const;
    // Forgets the folder of the last choice, as in a new process.
    static void ForgetLastFolder();

    // Shows the dialog, waits until it is closed and answers the chosen items' native paths
    // in the order the dialog reports them; empty when the user cancelled. Goes to the installed
    // presenter when there is one, otherwise to ShowDialog. A choice is remembered for the next
    // dialog's StartFolder.
    QStringList Show() const;

    // The real dialog: Qt's own file dialog, run with exec(), so that every caption and the
    // prompt are shown on every platform; it opens in StartFolder().
    QStringList ShowDialog() const;

    // Replaces how dialogs are presented, for tests.
    using Presenter = std::function<QStringList(const FileDialog&)>;
    class PresenterOverride {
    public:
        explicit PresenterOverride(Presenter presenter);
        ~PresenterOverride();
        PresenterOverride(const PresenterOverride&) = delete;
        PresenterOverride& operator=(const PresenterOverride&) = delete;

    private:
        Presenter mPrevious;
    };
};

} // namespace TessavinBundle
