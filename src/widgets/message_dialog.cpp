/*
 * Shows a message with up to three buttons and reports which one was pressed. Show hands the
 * dialog to an installed presenter, or else to ShowBox's modal QMessageBox. PresenterOverride
 * swaps in a presenter for its lifetime and restores the previous one afterwards.
 */
#include "widgets/message_dialog.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>

#include <utility>

namespace TessavinBundle {

namespace {

// A function-local static: one presenter for the whole process, default-constructed until a
// PresenterOverride installs one.
MessageDialog::Presenter& installedPresenter() {
    static MessageDialog::Presenter presenter;
    return presenter;
}

QMessageBox::Icon boxIcon(int code) {
    switch (code) {
    case MessageDialog::NoteIcon:
        return QMessageBox::Information;
    case MessageDialog::CautionIcon:
        return QMessageBox::Warning;
    case MessageDialog::StopIcon:
        return QMessageBox::Critical;
    case MessageDialog::QuestionIcon:
        return QMessageBox::Question;
    default:
        return QMessageBox::NoIcon;
    }
}

// Texts are shown as written: a "<b>" or "&" coming from a page is not markup.
QString plainCaption(QString caption) {
    // A single & would mark the next letter as the button's shortcut and disappear; doubled, it
    // shows as written.
    return caption.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString plainInformativeText(const QString& text) {
    // QMessageBox guesses the format of its informative text and offers no switch for it.
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text) : text;
}

} // namespace

int MessageDialog::Show() const {
    const Presenter& presenter = installedPresenter();
    const int answer = presenter ? presenter(*this) : ShowBox();
    // Any answer other than cancel or alternate, including an unexpected value from a presenter,
    // counts as the action.
    return answer == CancelPressed || answer == AlternatePressed ? answer : ActionPressed;
}

int MessageDialog::ShowBox() const {
    QMessageBox box(Parent.data());
    // With a parent, only its window is blocked; without one, every window of the application is.
    box.setWindowModality(Parent ? Qt::WindowModal : Qt::ApplicationModal);
    box.setWindowTitle(Title);
    box.setTextFormat(Qt::PlainText);
    box.setText(Message);
    box.setInformativeText(plainInformativeText(Explanation));
    box.setIcon(boxIcon(Icon));

    struct Choice {
        const MessageDialogButton& Settings;
        QMessageBox::ButtonRole Role;
        Answer Result;
        QPushButton* Button = nullptr;
    };
    Choice choices[] = {
        {ActionButton, QMessageBox::AcceptRole, ActionPressed},
        {CancelButton, QMessageBox::RejectRole, CancelPressed},
        {AlternateButton, QMessageBox::DestructiveRole, AlternatePressed},
    };
    QPushButton* defaultButton = nullptr;
    QPushButton* escapeButton = nullptr;
    for (Choice& choice : choices) {
        if (!choice.Settings.Visible)
            continue;
        choice.Button = box.addButton(plainCaption(choice.Settings.Caption), choice.Role);
        // Only the first visible button asking to be the default, or the escape button, gets that
        // role.
        if (choice.Settings.Default && !defaultButton)
            defaultButton = choice.Button;
        if (choice.Settings.Cancel && !escapeButton)
            escapeButton = choice.Button;
    }
    if (defaultButton)
        box.setDefaultButton(defaultButton);
    if (escapeButton)
        box.setEscapeButton(escapeButton);

    box.exec();

    const QAbstractButton* clicked = box.clickedButton();
    for (const Choice& choice : choices) {
        if (clicked && clicked == choice.Button)
            return choice.Result;
    }
    // If the box closed with no recorded click, or with a button not in choices, the result is the
    // action.
    return ActionPressed;
}

MessageDialog::PresenterOverride::PresenterOverride(Presenter presenter)
    : mPrevious(std::exchange(installedPresenter(), std::move(presenter))) {}

MessageDialog::PresenterOverride::~PresenterOverride() {
    installedPresenter() = std::move(mPrevious);
}

} // namespace TessavinBundle
