// Qt's real file dialog, driven from inside its own modal event loop as a user would drive it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <functional>

#include "files/file_dialog.h"
#include "files/file_services.h"
#include "files_test_support.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;

namespace {

// Acts on the application's modal dialogs one step at a time, each step on the next modal widget
// of its class. Steps run inside the dialog's exec(). Whatever is still open at the deadline is
// rejected, so a test never waits for a person.
class DialogDriver {
public:
    struct Step {
        const char* ClassName;
        std::function<void(QWidget&)> Act;
    };

    // The driver must exist before the call that opens the dialog: its 50 ms timer keeps firing
    // inside the dialog's modal event loop, and the deadline is counted from construction, 20
    // seconds by default.
    explicit DialogDriver(std::vector<Step> steps, int deadlineMsecs = 20000)
        : mSteps(std::move(steps)), mDeadline(deadlineMsecs) {
        QObject::connect(&mTimer, &QTimer::timeout, [this] { tick(); });
        mTimer.start(50);
        mClock.start();
    }
    // A step whose widget never showed up, or never matched its class, fails the test here, when
    // the driver leaves scope.
    ~DialogDriver() { EXPECT_EQ(mNext, mSteps.size()) << "the dialog steps were not all taken"; }

private:
    // A step is handed only to a visible modal widget that inherits the step's class and differs
    // from the last widget served. Without the mLast check, a dialog still open on the next tick,
    // while its queued step waits to run, could be given the following step as well.
    void tick() {
        QWidget* modal = QApplication::activeModalWidget();
        if (mNext < mSteps.size() && modal && modal != mLast && modal->isVisible() &&
            modal->inherits(mSteps[mNext].ClassName)) {
            mLast = modal;
            // Queued, so that this timer is free to fire again in a modal loop the step opens
            // (Qt never re-enters a timer from inside its own timeout).
            QMetaObject::invokeMethod(
                &mTimer,
                [act = mSteps[mNext++].Act, target = QPointer<QWidget>(modal)] {
                    // The QPointer is null if the widget was destroyed before the queued call ran,
                    // so the step is skipped instead of touching a deleted dialog.
                    if (target)
                        act(*target);
                },
                Qt::QueuedConnection);
            // A tick that hands out a step never checks the deadline.
            return;
        }
        // Before the deadline nothing is forced, and after it only an open modal widget is acted
        // on.
        if (mClock.elapsed() < mDeadline || !modal)
            return;
        // The failure is reported once, but every later tick still rejects whatever modal widget
        // remains, for example a file dialog left open under a message box that was just rejected.
        if (!mTimedOut)
            ADD_FAILURE() << "a modal dialog was still open after " << mDeadline
                          << " ms: " << modal->metaObject()->className() << " \""
                          << modal->windowTitle().toStdString() << "\"";
        mTimedOut = true;
        // reject() makes the dialog's exec() return, so the code under test gets a cancellation;
        // other modal widgets can only be closed.
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }

    std::vector<Step> mSteps;
    // Index of the next step; it advances when a step is queued, not when the step runs.
    size_t mNext = 0;
    QWidget* mLast = nullptr;
    qint64 mDeadline;
    bool mTimedOut = false;
    QTimer mTimer;
    QElapsedTimer mClock;
};

// Relies on the object name Qt gives the button box of its own widget-based file dialog; returns
// null when there is no such box, no button has the role, or the button is no QPushButton.
QPushButton* buttonWithRole(QFileDialog& dialog, QDialogButtonBox::ButtonRole role) {
    auto* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    if (!box)
        return nullptr;
    for (QAbstractButton* button : box->buttons())
        if (box->buttonRole(button) == role)
            return qobject_cast<QPushButton*>(button);
    return nullptr;
}

// What the test saw of the dialog before acting on it.
struct Seen {
    // The defaults of HasParent and Modality are the opposite of what the tests expect, so a step
    // that never ran shows up as failed expectations.
    QString Title;
    QString Action;
    QString Cancel;
    QString Prompt;
    bool PromptVisible = false;
    Qt::WindowModality Modality = Qt::NonModal;
    bool HasParent = true;
    QFileDialog::FileMode Mode = QFileDialog::AnyFile;
    QFileDialog::AcceptMode Accept = QFileDialog::AcceptOpen;
    QStringList Filters;
    QString NameText;
    QString Folder;
};

// Captions stay empty when their widget is absent. The prompt label's visibility is meaningful
// because the driver only acts on a visible dialog.
Seen look(QFileDialog& dialog) {
    Seen seen;
    seen.Title = dialog.windowTitle();
    if (auto* button = buttonWithRole(dialog, QDialogButtonBox::AcceptRole))
        seen.Action = button->text();
    if (auto* button = buttonWithRole(dialog, QDialogButtonBox::RejectRole))
        seen.Cancel = button->text();
    if (auto* prompt = dialog.findChild<QLabel*>(QStringLiteral("promptLabel"))) {
        seen.Prompt = prompt->text();
        seen.PromptVisible = prompt->isVisible();
    }
    seen.Modality = dialog.windowModality();
    seen.HasParent = dialog.parentWidget() != nullptr;
    seen.Mode = dialog.fileMode();
    seen.Accept = dialog.acceptMode();
    seen.Filters = dialog.nameFilters();
    if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        seen.NameText = name->text();
    seen.Folder = dialog.directory().absolutePath();
    return seen;
}

// Types text into the name box of a dialog showing folder and presses the action button.
void typeAndAccept(QFileDialog& dialog, const QString& folder, const QString& text) {
    // The folder is set first so that the typed text resolves against it. A failed ASSERT here
    // only returns from this function, which leaves the dialog open until the driver's deadline
    // rejects it.
    dialog.setDirectory(folder);
    auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name) << "no name box";
    name->setText(text);
    QPushButton* accept = buttonWithRole(dialog, QDialogButtonBox::AcceptRole);
    ASSERT_TRUE(accept) << "no action button";
    // Checked before clicking, since a click on a disabled button does nothing and the dialog
    // would wait until the deadline.
    ASSERT_TRUE(accept->isEnabled()) << "the action button is disabled for " << text.toStdString();
    accept->click();
}

void pressCancel(QFileDialog& dialog) {
    QPushButton* cancel = buttonWithRole(dialog, QDialogButtonBox::RejectRole);
    ASSERT_TRUE(cancel) << "no cancel button";
    cancel->click();
}

class FileDialogTest : public ::testing::Test {
protected:
    // The picking folder holds three files, one with a blank in its name, and the sub entry that
    // the folder tests choose.
    FileDialogTest() {
        folder = env.Path("pick/");
        // Drops the trailing separator so that folder + "/a.txt" compares equal to the paths the
        // dialog answers.
        folder.chop(1);
        env.WriteFile("pick/a.txt", "a");
        env.WriteFile("pick/b b.txt", "b");
        env.WriteFile("pick/notes.md", "c");
        env.Path("pick/sub/x");
    }

    Testing::TempEnvironment env;
    QString folder;
};

} // namespace

TEST_F(FileDialogTest, OpenDialogShowsItsCaptionsAndAnswersTwoChosenFiles) {
    FileDialog dialog;
    dialog.Mode = FileDialog::OpenFiles;
    dialog.AllowMultipleSelections = true;
    dialog.Title = "Import notes";
    dialog.PromptText = "Choose the notes to import.";
    dialog.ActionButtonCaption = "Import";
    dialog.CancelButtonCaption = "Not now";
    // The two filters joined by ";;" must reach the dialog as two separate name filters.
    dialog.Filter = "Text files (*.txt);;Markdown (*.md)";

    Seen seen;
    DialogDriver driver({{"QFileDialog", [&](QWidget& widget) {
                              auto& shown = static_cast<QFileDialog&>(widget);
                              seen = look(shown);
                              // Quoted names are how Qt's name box takes several files at once;
                              // the quotes also keep the blank in "b b.txt" from splitting that
                              // name.
                              typeAndAccept(shown, folder, R"("a.txt" "b b.txt")");
                          }}});
    const QStringList chosen = dialog.Show();
    EXPECT_EQ(chosen, QStringList({folder + "/a.txt", folder + "/b b.txt"}));
    EXPECT_EQ(seen.Title, "Import notes");
    EXPECT_EQ(seen.Action, "Import");
    EXPECT_EQ(seen.Cancel, "Not now");
    EXPECT_EQ(seen.Prompt, "Choose the notes to import.");
    EXPECT_TRUE(seen.PromptVisible);
    // The dialog is application modal and has no parent widget.
    EXPECT_EQ(seen.Modality, Qt::ApplicationModal);
    EXPECT_FALSE(seen.HasParent);
    EXPECT_EQ(seen.Mode, QFileDialog::ExistingFiles);
    EXPECT_EQ(seen.Accept, QFileDialog::AcceptOpen);
    EXPECT_EQ(seen.Filters, QStringList({"Text files (*.txt)", "Markdown (*.md)"}));
}

TEST_F(FileDialogTest, OpenDialogWithoutMultipleSelectionTakesOneFile) {
    FileDialog dialog;
    Seen seen;
    DialogDriver driver({{"QFileDialog", [&](QWidget& widget) {
                              auto& shown = static_cast<QFileDialog&>(widget);
                              seen = look(shown);
                              typeAndAccept(shown, folder, "notes.md");
                          }}});
    EXPECT_EQ(dialog.Show(), QStringList({folder + "/notes.md"}));
    // With no mode or options set, the dialog takes exactly one existing file; with no prompt and
    // no captions set, the prompt stays empty and Qt's own button captions are kept.
    EXPECT_EQ(seen.Mode, QFileDialog::ExistingFile);
    EXPECT_EQ(seen.Prompt, QString()) << "no prompt row without a prompt";
    EXPECT_FALSE(seen.Action.isEmpty()) << "the dialog keeps its own caption";
    EXPECT_FALSE(seen.Cancel.isEmpty());
}

TEST_F(FileDialogTest, CancelledDialogsAnswerNothing) {
    Testing::SentMessages sent;
    Testing::FileRows rows(sent.Sender());
    {
        DialogDriver driver(
            {{"QFileDialog", [&](QWidget& widget) { pressCancel(static_cast<QFileDialog&>(widget)); }}});
        // The caption is passed but not checked; only the shape of the cancelled answer matters
        // here.
        rows.Call("internal_fileSelect", {{"sessionId", 1}, {"id", 7}, {"cancelButtonCaption", "Stop"}});
    }
    {
        DialogDriver driver(
            {{"QFileDialog", [&](QWidget& widget) { pressCancel(static_cast<QFileDialog&>(widget)); }}});
        rows.Call("internal_folderSelect", {{"sessionId", 1}, {"id", 7}});
    }
    {
        DialogDriver driver(
            {{"QFileDialog", [&](QWidget& widget) { pressCancel(static_cast<QFileDialog&>(widget)); }}});
        rows.Call("internal_fileSaveDialog", {{"sessionId", 1}, {"id", 7}, {"data", "eA=="}});
    }
    // Every call answers exactly once, even when cancelled, and the id sent as the number 7 comes
    // back as the string "7". The shapes differ: a file choice reports result false with no paths,
    // a folder choice sends only the id, and a save reports result false.
    ASSERT_EQ(sent.All.size(), 3u);
    EXPECT_EQ(sent.All[0].Data.dump(), R"({"id":"7","result":false,"paths":[]})");
    EXPECT_EQ(sent.All[1].Data.dump(), R"({"id":"7"})");
    EXPECT_EQ(sent.All[2].Data.dump(), R"({"id":"7","result":false})");
}

TEST_F(FileDialogTest, FolderDialogAnswersTheChosenFolder) {
    FileDialog dialog;
    dialog.Mode = FileDialog::ChooseFolder;
    dialog.Title = "Where to export";
    dialog.ActionButtonCaption = "Use this folder";
    dialog.PromptText = "Exports go here.";
    Seen seen;
    DialogDriver driver({{"QFileDialog", [&](QWidget& widget) {
                              auto& shown = static_cast<QFileDialog&>(widget);
                              seen = look(shown);
                              // In folder mode, typing an existing subfolder's name and accepting
                              // chooses that folder.
                              typeAndAccept(shown, folder, "sub");
                          }}});
    EXPECT_EQ(dialog.Show(), QStringList({folder + "/sub"}));
    EXPECT_EQ(seen.Title, "Where to export");
    EXPECT_EQ(seen.Action, "Use this folder");
    EXPECT_EQ(seen.Prompt, "Exports go here.");
    EXPECT_EQ(seen.Mode, QFileDialog::Directory);
    EXPECT_EQ(seen.Modality, Qt::ApplicationModal);
}

TEST_F(FileDialogTest, SaveDialogProposesTheNameAndWritesTheChosenFile) {
    Testing::SentMessages sent;
    Testing::FileRows rows(sent.Sender());
    Seen seen;
    DialogDriver driver({{"QFileDialog", [&](QWidget& widget) {
                              auto& shown = static_cast<QFileDialog&>(widget);
                              // Read before typeAndAccept overwrites the name box, so NameText
                              // still shows the proposed name.
                              seen = look(shown);
                              typeAndAccept(shown, folder, "saved.bin");
                          }}});
    rows.Call("internal_fileSaveDialog", {{"sessionId", 1},
                                          {"id", 7},
                                          {"title", "Save the report"},
                                          {"actionButtonCaption", "Write"},
                                          {"cancelButtonCaption", "Keep"},
                                          {"promptText", "The report is saved as it is."},
                                          {"suggestedFilename", "report.bin"},
                                          {"data", "AAEC/w=="}});
    ASSERT_EQ(sent.All.size(), 1u);
    EXPECT_EQ(sent.All[0].Name, "internal_fileSaveDialog");
    Json expected = Json::object();
    expected["id"] = "7";
    expected["path"] = (folder + "/saved.bin").toStdString();
    expected["result"] = true;
    EXPECT_EQ(sent.All[0].Data.dump(), expected.dump());
    // The Base64 data "AAEC/w==" decodes to the four bytes 00 01 02 FF, written unchanged to the
    // chosen file.
    EXPECT_EQ(Testing::ReadAll(folder + "/saved.bin"), QByteArray("\x00\x01\x02\xff", 4));
    EXPECT_EQ(seen.Title, "Save the report");
    EXPECT_EQ(seen.Action, "Write");
    EXPECT_EQ(seen.Cancel, "Keep");
    EXPECT_EQ(seen.Prompt, "The report is saved as it is.");
    EXPECT_EQ(seen.Accept, QFileDialog::AcceptSave);
    EXPECT_EQ(seen.NameText, "report.bin") << "the suggested name is proposed";
}

TEST_F(FileDialogTest, SavingOverAnExistingFileAsksFirst) {
    FileDialog dialog;
    dialog.Mode = FileDialog::SaveFile;
    QString question;
    // Two steps are needed: the overwrite question opens inside the file dialog's accept, and it
    // is only caught because the first step was queued, leaving the timer free to fire in the
    // box's own modal loop.
    DialogDriver driver(
        {{"QFileDialog",
          [&](QWidget& widget) { typeAndAccept(static_cast<QFileDialog&>(widget), folder, "a.txt"); }},
         {"QMessageBox", [&](QWidget& widget) {
              auto& box = static_cast<QMessageBox&>(widget);
              question = box.text();
              ASSERT_TRUE(box.button(QMessageBox::Yes));
              box.button(QMessageBox::Yes)->click();
          }}});
    // Show only answers the path; the existing file keeps its content.
    EXPECT_EQ(dialog.Show(), QStringList({folder + "/a.txt"}));
    EXPECT_TRUE(question.contains("a.txt")) << question.toStdString();
    EXPECT_EQ(Testing::ReadAll(folder + "/a.txt"), "a") << "choosing is not writing";
}

TEST_F(FileDialogTest, ADialogOpensInTheInitialFolderElseTheLastChoiceElseHome) {
    // Cleared at both ends so that a folder remembered by another test cannot decide where these
    // dialogs open.
    FileDialog::ForgetLastFolder();
    const QString home = QDir(env.Path("home/")).absolutePath();
    // The temporary environment must point the home folder inside itself, or the fallback could
    // not be told apart.
    ASSERT_EQ(QDir::homePath(), home);
    Testing::SentMessages sent;
    // Absolute paths resolve as they stand.
    Testing::FileRows rows(sent.Sender());
    // Builds a step that records the folder the dialog opened in and cancels; opened is captured
    // by reference and outlives every driver that uses the step.
    const auto cancelled = [](QString& opened) {
        return DialogDriver::Step{"QFileDialog", [&opened](QWidget& widget) {
                                      auto& shown = static_cast<QFileDialog&>(widget);
                                      opened = look(shown).Folder;
                                      pressCancel(shown);
                                  }};
    };
    QString opened;
    {
        DialogDriver driver({cancelled(opened)});
        rows.Call("internal_folderSelect", {{"sessionId", 1}, {"id", 1}});
    }
    EXPECT_EQ(opened, home) << "never the working folder";
    {
        DialogDriver driver({cancelled(opened)});
        rows.Call("internal_fileSelect",
                  {{"sessionId", 1}, {"id", 2}, {"initialFolder", (folder + "/sub").toStdString()}});
    }
    EXPECT_EQ(opened, folder + "/sub");
    {
        DialogDriver driver({{"QFileDialog", [&](QWidget& widget) {
                                  auto& shown = static_cast<QFileDialog&>(widget);
                                  opened = look(shown).Folder;
                                  typeAndAccept(shown, folder, "a.txt");
                              }}});
        rows.Call("internal_fileSelect",
                  {{"sessionId", 1}, {"id", 3}, {"initialFolder", (folder + "/missing").toStdString()}});
    }
    // Neither earlier cancellation was remembered as a last choice, so a missing initial folder
    // falls back to home rather than to sub.
    EXPECT_EQ(opened, home) << "a missing initial folder falls back";
    {
        DialogDriver driver({cancelled(opened)});
        rows.Call("internal_fileSaveDialog", {{"sessionId", 1}, {"id", 4}, {"suggestedFilename", "new.txt"}});
    }
    // The accepted third call made the picking folder the last choice, and with no initial folder
    // given, the save dialog opens there.
    EXPECT_EQ(opened, folder) << "where the last choice was made";
    // Only the third call was accepted, so only its answer carries result true and the chosen
    // path.
    ASSERT_EQ(sent.All.size(), 4u);
    EXPECT_EQ(
        sent.All[2].Data.dump(),
        Json({{"id", "3"}, {"result", true}, {"paths", Json::array({(folder + "/a.txt").toStdString()})}})
            .dump());
    FileDialog::ForgetLastFolder();
}
