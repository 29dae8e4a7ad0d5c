#include "bridge/message_dialog_request.h"

#include "core/json_parameters.h"

namespace TessavinBundle {

namespace {
// A button object that is present starts from the shared defaults, not the dialog's own.
void readButton(const Json& parameters, const char* key, MessageDialogButton& button) {
    const auto found = parameters.find(key);
    if (found == parameters.end())
        return;
    if (!found->is_object())
        throw MalformedRequest(QStringLiteral("\"%1\" is not a JSON object").arg(QLatin1String(key)));
    const MessageDialogButton defaults;
    button.Caption = Parameters::Text(*found, "caption", defaults.Caption);
    button.Default = Parameters::Boolean(*found, "default", defaults.Default);
    button.Cancel = Parameters::Boolean(*found, "cancel", defaults.Cancel);
    button.Visible = Parameters::Boolean(*found, "visible", defaults.Visible);
}
} // namespace

MessageDialogRequest ReadMessageDialogRequest(const Json& parameters) {
    Parameters::Text(parameters, "sessionId");
    MessageDialogRequest request;
    request.Id = Parameters::Text(parameters, "id");
    MessageDialog& dialog = request.Dialog;
    dialog.Title = Parameters::Text(parameters, "title", QString());
    dialog.Message = Parameters::Text(parameters, "message", QString());
    dialog.Explanation = Parameters::Text(parameters, "explanation", QString());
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

Json MessageDialogAnswer(const QString& id, int button) {
    Json answer = Json::object();
    answer["id"] = id.toStdString();
    answer["button"] = button;
    return answer;
}

} // namespace TessavinBundle
