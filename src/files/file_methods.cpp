#include "files/file_methods.h"

#include "bridge/method_table.h"
#include "core/json_parameters.h"
#include "files/file_dialog.h"
#include "files/file_services.h"

namespace TessavinBundle {

namespace {

using T = Shape::Type;

// The request's "data", declared a text, without copying a large one where it already is one.
class DataText {
public:
    explicit DataText(const Json& value) {
        if (value.is_string()) {
            mView = value.get_ref<const std::string&>();
        } else {
            mOwned = Parameters::ToText(value, "data").toStdString();
            mView = mOwned;
        }
    }
    std::string_view View() const { return mView; }

private:
    std::string mOwned;
    std::string_view mView;
};

// The keys every dialog request shares, in the order they are read, then those of its kind.
Shape dialogShape(FileDialog::Kind mode, std::vector<Shape::Field> own) {
    std::vector<Shape::Field> fields{Shape::Required("sessionId", T::Any), Shape::Required("id", T::Text),
                                     Shape::Optional("actionButtonCaption", T::Text)};
    if (mode == FileDialog::OpenFiles)
        fields.push_back(Shape::Optional("allowMultipleSelections", T::Boolean));
    for (const char* key : {"cancelButtonCaption", "filter", "promptText", "suggestedFilename", "title"})
        fields.push_back(Shape::Optional(key, T::Text));
    // Only steers where the dialog opens: a value that is no text is passed over like a bad path.
    fields.push_back(Shape::Optional("initialFolder", T::Any));
    fields.insert(fields.end(), own.begin(), own.end());
    return Shape::Object(std::move(fields));
}

// A dialog of the given kind set up from the shared keys, each with its default. "initialFolder"
// is a path text under the file services' rules; one that is refused or names nothing leaves
// the dialog to open where it would without it.
FileDialog dialogOf(const Json& p, FileDialog::Kind mode, const FileServices& files) {
    FileDialog dialog;
    if (const auto folder = p.find("initialFolder"); folder != p.end() && folder->is_string())
        dialog.InitialFolder =
            files.NativePath(QString::fromStdString(folder->get<std::string>())).value_or(QString());
    dialog.Mode = mode;
    dialog.ActionButtonCaption = Parameters::Text(p, "actionButtonCaption", QString());
    if (mode == FileDialog::OpenFiles)
        dialog.AllowMultipleSelections = Parameters::Boolean(p, "allowMultipleSelections", false);
    dialog.CancelButtonCaption = Parameters::Text(p, "cancelButtonCaption", QString());
    dialog.Filter = Parameters::Text(p, "filter", QString());
    dialog.PromptText = Parameters::Text(p, "promptText", QString());
    dialog.SuggestedFilename = Parameters::Text(p, "suggestedFilename", QString());
    dialog.Title = Parameters::Text(p, "title", QString());
    return dialog;
}

// Every dialog's answer starts with the request's "id" as text.
Json answerFor(const Json& p) {
    Json answer = Json::object();
    answer["id"] = Parameters::Text(p, "id").toStdString();
    return answer;
}

} // namespace

void AddFileMethods(MethodTable& table, const FileServices& files) {
    table.Add(QStringLiteral("internal_fileSelect"),
              dialogShape(FileDialog::OpenFiles, {Shape::Optional("followAlias", T::Boolean)}),
              [&files](const Json& p) -> Answer {
                  FileDialog dialog = dialogOf(p, FileDialog::OpenFiles, files);
                  dialog.FollowAlias = Parameters::Boolean(p, "followAlias", true);
                  Json answer = answerFor(p);
                  const QStringList chosen = dialog.Show();
                  Json paths = Json::array();
                  for (const QString& path : chosen)
                      paths.push_back(path.toStdString());
                  answer["result"] = !chosen.isEmpty();
                  answer["paths"] = std::move(paths);
                  return answer;
              });
    // The data, when given, is checked before the dialog shows and written once a path is chosen.
    table.Add(QStringLiteral("internal_fileSaveDialog"),
              dialogShape(FileDialog::SaveFile, {Shape::Optional("data", T::Text)}),
              [&files](const Json& p) -> Answer {
                  const FileDialog dialog = dialogOf(p, FileDialog::SaveFile, files);
                  Json answer = answerFor(p);
                  const QStringList chosen = dialog.Show();
                  if (chosen.isEmpty()) {
                      answer["result"] = false;
                      return answer;
                  }
                  const QString path = chosen.first();
                  answer["path"] = path.toStdString();
                  if (const auto data = p.find("data"); data != p.end())
                      FileServices::WriteDecoded(answer, path, DataText(*data).View());
                  return answer;
              });
    table.Add(QStringLiteral("internal_fileSave"),
              Shape::Object({Shape::Required("sessionId", T::Any), Shape::Optional("path", T::Text),
                             Shape::Required("data", T::Text)}),
              [&files](const Json& p) -> Answer {
                  return files.Save(Parameters::Text(p, "path", FileServices::DefaultSavePath()),
                                    DataText(Parameters::Member(p, "data")).View());
              });
    table.Add(QStringLiteral("internal_folderSelect"), dialogShape(FileDialog::ChooseFolder, {}),
              [&files](const Json& p) -> Answer {
                  const FileDialog dialog = dialogOf(p, FileDialog::ChooseFolder, files);
                  Json answer = answerFor(p);
                  const QStringList chosen = dialog.Show();
                  if (!chosen.isEmpty())
                      answer["path"] = chosen.first().toStdString();
                  return answer;
              });
    const Shape path = Shape::Object({Shape::Required("path", T::Text)});
    table.Add(QStringLiteral("internal_directoryListing"), path,
              [&files](const Json& p) { return files.Listing(Parameters::Text(p, "path")); });
    table.AddReplying(QStringLiteral("internal_fileRead"), path,
                      [&files](const Json& p, const MethodTable::Reply& reply) {
                          files.Read(Parameters::Text(p, "path"), reply);
                      });
    // Beyond the six: a folder made with its parents, and a path described, each always answered.
    table.Add(QStringLiteral("internal_makeFolder"), path,
              [&files](const Json& p) -> Answer { return files.CreateFolder(Parameters::Text(p, "path")); });
    table.Add(QStringLiteral("internal_pathInfo"), path,
              [&files](const Json& p) -> Answer { return files.Describe(Parameters::Text(p, "path")); });
}

} // namespace TessavinBundle
