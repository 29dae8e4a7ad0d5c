#pragma once
// A native message dialog with up to three buttons, described as plain data and shown modally.
// Everything that asks the user a question goes through MessageDialog::Show, so tests can
// answer dialogs without a person (PresenterOverride) and a few tests can still drive the
// real Qt box.

#include <functional>

#include <QPointer>
#include <QString>
#include <QWidget>

namespace TessavinBundle {

// One button of a message dialog. A freshly made button is a visible default button
// captioned "OK"; the dialog's own buttons start from the values MessageDialog gives them.
struct MessageDialogButton {
    QString Caption = QStringLiteral("OK");
    // Answers the Return key.
    bool Default = true;
    // Answers the Escape key and the window's close button.
    bool Cancel = false;
    bool Visible = true;
};

class MessageDialog {
public:
    // Which button ended the dialog.
    enum Answer : int {
        ActionPressed = 0, // also any way of ending that is none of the three buttons
        CancelPressed = 1,
        AlternatePressed = 2,
    };
    // Icon codes: no icon and four standard kinds, NoteIcon being the default. Any other
    // code shows no icon.
    enum IconKind : int {
        NoIcon = -1,
        NoteIcon = 0,
        CautionIcon = 1,
        StopIcon = 2,
        QuestionIcon = 3,
    };

    QString Title;
    QString Message;
    // Secondary, smaller text under the message.
    QString Explanation;
    int Icon = NoteIcon;
    // The dialog's own defaults: a confirming "OK" button on Return, a hidden "Cancel"
    // button on Escape, and a hidden alternate button.
    MessageDialogButton ActionButton{QStringLiteral("OK"), true, false, true};
    MessageDialogButton CancelButton{QStringLiteral("Cancel"), false, true, false};
    MessageDialogButton AlternateButton{QStringLiteral("Don't Save"), false, false, false};
    // The window the dialog is modal to; without one it is modal to the whole application.
    QPointer<QWidget> Parent;

    // Shows the dialog, waits until it is closed and answers which button ended it. Goes to
    // the installed presenter when there is one, otherwise to ShowBox.
    int Show() const;

    // The real dialog: a QMessageBox run with exec(). Buttons are placed by the platform's
    // button order. Where several visible buttons carry the default mark, the first of
    // action, cancel, alternate wins (and likewise for the cancel mark): the confirming
    // button keeps Return unless it is hidden or its mark is taken off. Hidden buttons never
    // take a mark. With no visible button marked cancel, Qt's own choice answers Escape and
    // the close button (a lone button, or the cancel button), so the box can always be
    // dismissed; with no visible button at all Qt shows its own "OK", which answers 0.
    int ShowBox() const;

    // Replaces how dialogs are presented, for tests. The presenter's answer passes through
    // Show's normalisation: anything but 1 or 2 counts as 0.
    using Presenter = std::function<int(const MessageDialog&)>;
    // Installs a presenter for its own lifetime and puts the previous one back afterwards.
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
