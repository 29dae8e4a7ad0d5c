/*
 * Tests MessageDialog in two ways: with presenter overrides that answer in place of a box, and
 * with a real QMessageBox answered from inside its exec by BoxAnswer. The box tests check buttons,
 * keys, modality, text format and icon codes, each through showAnswered, which also fails when no
 * box ever appeared. threeButtons gives the shared starting dialog, with Save, Cancel and Discard,
 * on which the key cases change single marks.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>

#include "box_answer.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// Shows dialog as a real box and lets act answer it; returns the dialog's answer.
int showAnswered(const MessageDialog& dialog, std::function<void(QMessageBox&)> act) {
    // The answer's timer starts before Show, so it polls while the box's exec runs its event loop.
    BoxAnswer answer(std::move(act));
    const int result = dialog.Show();
    // Seen stays false when no box became the active modal window, for example when a presenter
    // answered instead.
    EXPECT_TRUE(answer.Seen());
    return result;
}

MessageDialog threeButtons() {
    MessageDialog dialog;
    dialog.ActionButton = {QStringLiteral("Save"), true, false, true};
    dialog.CancelButton = {QStringLiteral("Cancel"), false, true, true};
    dialog.AlternateButton = {QStringLiteral("Discard"), false, false, true};
    return dialog;
}

TEST(MessageDialogPresenter, AnswersThroughTheInstalledPresenterAndRestoresThePreviousOne) {
    std::vector<QString> outer;
    MessageDialog dialog;
    dialog.Message = QStringLiteral("first");
    {
        // While this override is in scope it answers every Show with 1, which comes back as
        // CancelPressed.
        MessageDialog::PresenterOverride answerCancel([&](const MessageDialog& shown) {
            outer.push_back(shown.Message);
            return 1;
        });
        EXPECT_EQ(dialog.Show(), MessageDialog::CancelPressed);
        {
            int answer = 0;
            // The inner override replaces the outer one while in scope, so none of its calls reach
            // the outer presenter.
            MessageDialog::PresenterOverride inner([&](const MessageDialog&) { return answer; });
            // Anything but the three buttons counts as the action button.
            for (const auto& [given, expected] :
                 std::vector<std::pair<int, int>>{{2, 2}, {1, 1}, {7, 0}, {-1, 0}}) {
                answer = given;
                EXPECT_EQ(dialog.Show(), expected) << given;
            }
        }
        dialog.Message = QStringLiteral("second");
        // Once the inner scope has ended, the outer presenter answers again.
        EXPECT_EQ(dialog.Show(), MessageDialog::CancelPressed);
    }
    // The outer presenter saw only the two Show calls made while it was the one installed.
    EXPECT_EQ(outer, (std::vector<QString>{QStringLiteral("first"), QStringLiteral("second")}));
}

TEST(MessageDialogBox, DefaultDialogShowsOneOkButtonModalToTheApplication) {
    MessageDialog dialog;
    dialog.Title = QStringLiteral("Title");
    dialog.Message = QStringLiteral("Message");
    dialog.Explanation = QStringLiteral("Explanation");
    const int answer = showAnswered(dialog, [](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), QStringLiteral("Title"));
        EXPECT_EQ(box.text(), QStringLiteral("Message"));
        EXPECT_EQ(box.informativeText(), QStringLiteral("Explanation"));
        EXPECT_EQ(box.icon(), QMessageBox::Information);
        EXPECT_EQ(box.windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(box.parentWidget(), nullptr);
        EXPECT_EQ(ButtonTexts(box), QStringList{QStringLiteral("OK")});
        // Return presses the single OK button, which answers ActionPressed.
        QTest::keyClick(&box, Qt::Key_Return);
    });
    EXPECT_EQ(answer, MessageDialog::ActionPressed);
}

TEST(MessageDialogBox, EachButtonAnswersItsOwnNumber) {
    for (const auto& [caption, expected] : std::vector<std::pair<QString, int>>{
             {QStringLiteral("Save"), 0}, {QStringLiteral("Cancel"), 1}, {QStringLiteral("Discard"), 2}}) {
        // caption is copied into the capture because a structured binding cannot be captured
        // directly before C++20.
        const int answer = showAnswered(threeButtons(), [caption = caption](QMessageBox& box) {
            // ButtonTexts sorts the captions, so the check does not depend on how the box lays out
            // its buttons.
            EXPECT_EQ(ButtonTexts(box), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Discard"),
                                                     QStringLiteral("Save")}));
            Click(box, caption);
        });
        EXPECT_EQ(answer, expected) << caption.toStdString();
    }
}

TEST(MessageDialogBox, KeysFollowTheMarksOfVisibleButtonsInButtonOrder) {
    struct Case {
        const char* name;
        std::function<void(MessageDialog&)> configure;
        Qt::Key key;
        int expected;
    };
    // Each case starts from threeButtons and changes only the marks it names.
    const std::vector<Case> cases = {
        {"Return picks the action when several are default",
         [](MessageDialog& d) { d.CancelButton.Default = d.AlternateButton.Default = true; }, Qt::Key_Return,
         0},
        {"a hidden action leaves Return to the next default",
         [](MessageDialog& d) {
             d.ActionButton.Visible = false;
             d.AlternateButton.Default = true;
         },
         Qt::Key_Return, 2},
        {"Return goes to the cancel button once the action gives up its mark",
         [](MessageDialog& d) {
             d.ActionButton.Default = false;
             d.CancelButton.Default = true;
         },
         Qt::Key_Return, 1},
        {"Escape presses the cancel-marked button", [](MessageDialog&) {}, Qt::Key_Escape, 1},
        {"Escape goes to the alternate when it alone is marked cancel",
         [](MessageDialog& d) {
             d.CancelButton.Cancel = false;
             d.AlternateButton.Cancel = true;
         },
         Qt::Key_Escape, 2},
    };
    for (const Case& c : cases) {
        MessageDialog dialog = threeButtons();
        c.configure(dialog);
        const Qt::Key key = c.key;
        // Each case gets a BoxAnswer of its own, with its key copied into the action.
        const int answer = showAnswered(dialog, [key](QMessageBox& box) {
            QTest::keyClick(&box, key);
            // A key that reached no button leaves the box open; end it so the case fails visibly.
            if (box.isVisible())
                box.done(-1);
        });
        EXPECT_EQ(answer, c.expected) << c.name;
    }
}

TEST(MessageDialogBox, HiddenButtonsAreLeftOutAndNoButtonAtAllStillEndsWithZero) {
    MessageDialog dialog = threeButtons();
    dialog.AlternateButton.Visible = false;
    showAnswered(dialog, [](QMessageBox& box) {
        EXPECT_EQ(ButtonTexts(box), (QStringList{QStringLiteral("Cancel"), QStringLiteral("Save")}));
        Click(box, QStringLiteral("Save"));
    });

    // A default dialog with its action hidden has no button of its own to show.
    MessageDialog empty;
    empty.ActionButton.Visible = false;
    const int answer = showAnswered(empty, [](QMessageBox& box) {
        // Qt offers its own button so the box can be closed.
        ASSERT_EQ(box.buttons().size(), 1);
        // Pressing that Qt button counts as the action, so the answer is 0.
        box.buttons().first()->click();
    });
    EXPECT_EQ(answer, MessageDialog::ActionPressed);
}

TEST(MessageDialogBox, ModalToItsParentWindowWhenGivenOne) {
    // The window is shown so that the box becomes window-modal to a visible parent.
    QWidget window;
    window.show();
    MessageDialog dialog;
    dialog.Parent = &window;
    showAnswered(dialog, [&](QMessageBox& box) {
        EXPECT_EQ(box.windowModality(), Qt::WindowModal);
        EXPECT_EQ(box.parentWidget(), &window);
        Click(box, QStringLiteral("OK"));
    });
}

TEST(MessageDialogBox, TextsShowAsWrittenAndIconCodesMapToKinds) {
    MessageDialog dialog;
    dialog.Message = QStringLiteral("<b>not bold</b>");
    dialog.Explanation = QStringLiteral("<i>a</i> & b\nnext line");
    dialog.ActionButton.Caption = QStringLiteral("Save & Close");
    showAnswered(dialog, [&](QMessageBox& box) {
        // Plain text keeps "<b>not bold</b>" as the literal tags rather than bold.
        EXPECT_EQ(box.textFormat(), Qt::PlainText);
        // The informative text, read back through an HTML parse, must give the explanation
        // unchanged, tags, ampersand and line break included.
        EXPECT_EQ(QTextDocumentFragment::fromHtml(box.informativeText()).toPlainText(), dialog.Explanation);
        // "&" would otherwise mark a keyboard shortcut and disappear from the caption.
        EXPECT_NE(ButtonCaptioned(box, QStringLiteral("Save && Close")), nullptr);
        box.buttons().first()->click();
    });

    // Codes 0 to 3 map to the four kinds, while -1 and 4, outside that range, show no icon.
    for (const auto& [code, icon] :
         std::vector<std::pair<int, QMessageBox::Icon>>{{-1, QMessageBox::NoIcon},
                                                        {0, QMessageBox::Information},
                                                        {1, QMessageBox::Warning},
                                                        {2, QMessageBox::Critical},
                                                        {3, QMessageBox::Question},
                                                        {4, QMessageBox::NoIcon}}) {
        MessageDialog iconDialog;
        iconDialog.Icon = code;
        showAnswered(iconDialog, [icon = icon, code = code](QMessageBox& box) {
            EXPECT_EQ(box.icon(), icon) << code;
            Click(box, QStringLiteral("OK"));
        });
    }
}

} // namespace
