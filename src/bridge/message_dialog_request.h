#pragma once
// The page's message-dialog request read into a MessageDialog, and the answer it gets.

#include <QString>

#include "bridge/message_dialog.h"
#include "core/json.h"

namespace TessavinBundle {

struct MessageDialogRequest {
    QString Id;
    MessageDialog Dialog;
};

// Reads "sessionId" and "id" (both required), the texts, the icon and the three button objects.
// A button given as anything but an object makes the request malformed, before any dialog shows.
// The dialog has no parent: it is modal to the whole application.
MessageDialogRequest ReadMessageDialogRequest(const Json& parameters);

// {"id": id, "button": 0 | 1 | 2}
Json MessageDialogAnswer(const QString& id, int button);

} // namespace TessavinBundle
