#pragma once
// The page's message-dialog request read into a MessageDialog, the answer it gets, and the row
// that shows it.

#include <QString>

#include "core/json.h"
#include "widgets/message_dialog.h"

namespace TessavinBundle {

class MethodTable;
class Shape;

struct MessageDialogRequest {
    QString Id;
    MessageDialog Dialog;
};

// "sessionId" and "id" (both required), the texts, the icon and the three button objects, each
// with its caption and flags. A button given as anything but an object makes the request
// malformed, before any dialog shows.
const Shape& MessageDialogShape();

// Reads parameters that fit MessageDialogShape. The dialog has no parent: it is modal to the
// whole application.
MessageDialogRequest ReadCheckedMessageDialogRequest(const Json& parameters);
// The same for parameters not yet checked: throws MalformedRequest when they do not fit.
MessageDialogRequest ReadMessageDialogRequest(const Json& parameters);

// {"id": id, "button": 0 | 1 | 2}
Json MessageDialogAnswer(const QString& id, int button);

// internal_messageDialog: shows the dialog (its own event loop turns meanwhile) and answers with
// the request's id and the button chosen.
void AddDialogMethods(MethodTable& table);

} // namespace TessavinBundle
