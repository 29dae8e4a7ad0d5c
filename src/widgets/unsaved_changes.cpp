/*
 * Asks through a MessageDialog whether a modified window may close: its action button lets the
 * window close and its shown cancel button keeps it open.
 */
#include "widgets/unsaved_changes.h"

#include "widgets/message_dialog.h"

namespace TessavinBundle {

bool UnsavedChangesQuestion::KeepOpen(bool modified, bool appQuitting, QWidget* parent) const {
    if (!modified || appQuitting)
        return false;
    MessageDialog dialog;
    dialog.Title = Title;
    dialog.Message = Message;
    dialog.ActionButton.Caption = CloseCaption;
    dialog.CancelButton.Caption = KeepCaption;
    // The cancel button is hidden by default; once shown, Escape also keeps the window open.
    dialog.CancelButton.Visible = true;
    dialog.Parent = parent;
    return dialog.Show() == MessageDialog::CancelPressed;
}

} // namespace TessavinBundle
