/*
 * Reads the page's message-dialog parameters into a MessageDialogRequest, shows the dialog and
 * turns the chosen button into the answer. The shape is checked before the reader runs. The method
 * row relies on the table's Dispatch for that check, and ReadMessageDialogRequest runs it itself,
 * so ReadCheckedMessageDialogRequest can take every present field's type as readable.
 */
#include "bridge/message_dialog_request.h"

#include "bridge/method_table.h"
#include "core/json_parameters.h"

namespace TessavinBundle {

namespace {
// A button object that is present starts from the shared defaults, not the dialog's own.
void readButton(const Json& parameters, const char* key, MessageDialogButton& button) {
    const auto found = parameters.find(key);
    if (found == parameters.end())
        return;
    // An absent key leaves the dialog's own button as it was. A present object sets all four
    // fields, and each member it omits takes a default-constructed button's value, whatever the
    // dialog had before.
    const MessageDialogButton defaults;
    button.Caption = Parameters::Text(*found, "caption", defaults.Caption);
    button.Default = Parameters::Boolean(*found, "default", defaults.Default);
    button.Cancel = Parameters::Boolean(*found, "cancel", defaults.Cancel);
    button.Visible = Parameters::Boolean(*found, "visible", defaults.Visible);
}

Shape::Field button(const char* key) {
    using T = Shape::Type;
    return Shape::Optional(key,
                           {Shape::Optional("caption", T::Text), Shape::Optional("default", T::Boolean),
                            Shape::Optional("cancel", T::Boolean), Shape::Optional("visible", T::Boolean)});
}
} // namespace

const Shape& MessageDialogShape() {
    using T = Shape::Type;
    // Built on the first call, then shared by every later call and by the method row.
    static const Shape shape =
        Shape::Object({Shape::Required("sessionId", T::Text), Shape::Required("id", T::Text),
                       Shape::Optional("title", T::Text), Shape::Optional("message", T::Text),
                       Shape::Optional("explanation", T::Text), Shape::Optional("icon", T::Integer),
                       button("actionButton"), button("cancelButton"), button("alternateButton")});
    return shape;
}

MessageDialogRequest ReadCheckedMessageDialogRequest(const Json& parameters) {
    MessageDialogRequest request;
    request.Id = Parameters::Text(parameters, "id");
    MessageDialog& dialog = request.Dialog;
    dialog.Title = Parameters::Text(parameters, "title", QString());
    dialog.Message = Parameters::Text(parameters, "message", QString());
    dialog.Explanation = Parameters::Text(parameters, "explanation", QString());
    // An absent icon means NoteIcon. The code is read as 64 bits so that a huge value is compared
    // as it is, and is not first cut down to an int that might land in range.
    const qint64 icon = Parameters::Integer(parameters, "icon", MessageDialog::NoteIcon);
    // Codes outside int's range are as unknown as any other unknown code: no icon.
    dialog.Icon = icon >= MessageDialog::NoIcon && icon <= MessageDialog::QuestionIcon
                      ? int(icon)
                      : MessageDialog::NoIcon;
    readButton(parameters, "actionButton", dialog.ActionButton);
    readButton(parameters, "cancelButton", dialog.CancelButton);
    readButton(parameters, "alternateButton", dialog.AlternateButton);
    dialog.Parent = nullptr;
    return request;
}

MessageDialogRequest ReadMessageDialogRequest(const Json& parameters) {
    // The result is not used; parameters that do not fit throw MalformedRequest before anything is
    // read.
    MessageDialogShape().Admits(parameters);
    return ReadCheckedMessageDialogRequest(parameters);
}

Json MessageDialogAnswer(const QString& id, int button) {
    Json answer = Json::object();
    answer["id"] = id.toStdString();
    answer["button"] = button;
    return answer;
}

void AddDialogMethods(MethodTable& table) {
    table.Add(QStringLiteral("internal_messageDialog"), MessageDialogShape(), [](const Json& p) -> Answer {
        // Dispatch has already checked p against MessageDialogShape, so the checked reader is
        // enough. Show returns only when a button has been chosen.
        const MessageDialogRequest request = ReadCheckedMessageDialogRequest(p);
        const int button = request.Dialog.Show();
        return MessageDialogAnswer(request.Id, button);
    });
}

} // namespace TessavinBundle
