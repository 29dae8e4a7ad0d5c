#include "files/file_services.h"

#include <QElapsedTimer>

#include "core/errors.h"
#include "core/json_parameters.h"
#include "core/json_text.h"
#include "core/log.h"
#include "files/directory_listing.h"
#include "files/file_content.h"
#include "files/file_dialog.h"
#include "files/path_macros.h"
#include "platform/file_system.h"

namespace TessavinBundle {

namespace {

const QString InvalidBase64 = QStringLiteral("The data is not valid Base64 text; nothing was written.");
const QString NulInPath = QStringLiteral("The path contains a NUL character.");

// The request's "data" without copying a large text where it already is one.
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

// Writes the decoded data to path and notes the outcome in the reply: "result", then the
// system's error, or the refusal of text that is not Base64.
void writeDecoded(Json& reply, const QString& path, const DataText& data) {
    QElapsedTimer clock;
    clock.start();
    const auto bytes = DecodeBase64(data.View());
    if (!bytes) {
        reply["result"] = false;
        reply["errorMessage"] = InvalidBase64.toStdString();
        return;
    }
    try {
        const qint64 decoded = clock.restart();
        Platform::ReplaceFile(path, std::string_view(bytes->constData(), size_t(bytes->size())));
        qCDebug(logFiles, "Saved %lld bytes: decoded in %lld ms, written and synced in %lld ms",
                static_cast<long long>(bytes->size()), static_cast<long long>(decoded),
                static_cast<long long>(clock.elapsed()));
        reply["result"] = true;
    } catch (const IOError& error) {
        reply["result"] = false;
        reply["errorNumber"] = error.ErrorNumber();
        reply["errorMessage"] = error.what();
    }
}

// Sets up a dialog of the given kind from the keys every dialog request shares, each with its
// default, and starts the reply with the request's "id" as text.
Json startDialog(const Json& parameters, FileDialog::Kind mode, FileDialog& dialog) {
    dialog.Mode = mode;
    Parameters::Member(parameters, "sessionId");
    const QString id = Parameters::Text(parameters, "id");
    dialog.ActionButtonCaption = Parameters::Text(parameters, "actionButtonCaption", QString());
    if (mode == FileDialog::OpenFiles)
        dialog.AllowMultipleSelections = Parameters::Boolean(parameters, "allowMultipleSelections", false);
    dialog.CancelButtonCaption = Parameters::Text(parameters, "cancelButtonCaption", QString());
    dialog.Filter = Parameters::Text(parameters, "filter", QString());
    dialog.PromptText = Parameters::Text(parameters, "promptText", QString());
    dialog.SuggestedFilename = Parameters::Text(parameters, "suggestedFilename", QString());
    dialog.Title = Parameters::Text(parameters, "title", QString());
    Json reply = Json::object();
    reply["id"] = id.toStdString();
    return reply;
}

} // namespace

struct FileServices::Resolution {
    std::optional<QString> Path;
    // Why the path could not be resolved, for the page; empty when it could.
    QString Failure;
};

FileServices::FileServices(Resolver resolve, Sender send, TextSender sendText)
    : mResolve(std::move(resolve)), mSend(std::move(send)), mSendText(std::move(sendText)) {}

FileServices::Resolution FileServices::resolve(const QString& pathText) const {
    // The system would read the path only up to the NUL and so reach another item than the
    // whole text names, and than the answer would report.
    if (pathText.contains(QChar(0))) {
        qCWarning(logFiles).noquote() << "Refused a path containing a NUL character.";
        return {std::nullopt, NulInPath};
    }
    try {
        return {mResolve(pathText), {}};
    } catch (const UndefinedPathMacro& error) {
        qCWarning(logFiles).noquote() << error.what() << "Path:" << pathText;
        return {std::nullopt, QString::fromUtf8(error.what())};
    }
}

void FileServices::DirectoryListing(const QString& pathText) {
    const Resolution target = resolve(pathText);
    // A path that names no folder at all gets the failure answer rather than silence.
    if (!target.Path) {
        mSend(QStringLiteral("internal_directoryListing"), Json::object());
        return;
    }
    QElapsedTimer clock;
    clock.start();
    if (auto reply = TessavinBundle::DirectoryListingText(pathText, *target.Path)) {
        sendText(QStringLiteral("internal_directoryListing"),
                 [&](QByteArray& out) { out.append(reply->data(), qsizetype(reply->size())); });
        qCDebug(logFiles, "Listed a folder into a message of %lld bytes in %lld ms",
                static_cast<long long>(reply->size()), static_cast<long long>(clock.elapsed()));
    }
}

void FileServices::sendText(const QString& name, const TextWriter& write) {
    if (mSendText) {
        mSendText(name, write);
        return;
    }
    QByteArray text;
    write(text);
    mSend(name, Json::parse(text.constBegin(), text.constEnd()));
}

void FileServices::FileRead(const QString& pathText) {
    if (pathText.isEmpty())
        return;
    const Resolution target = resolve(pathText);
    Json reply = Json::object();
    reply["result"] = true;
    reply["path"] = pathText.toStdString();
    if (!target.Path) {
        reply["result"] = false;
        if (!target.Failure.isEmpty())
            reply["errorMessage"] = target.Failure.toStdString();
    } else {
        try {
            // The answer is written as JSON text with the content encoded straight into the
            // message's body: a value holding the content, written out again into the body,
            // cost a pass and a copy of a hundred megabytes more.
            QElapsedTimer clock;
            clock.start();
            sendText(QStringLiteral("internal_fileRead"), [&](QByteArray& out) {
                out.append(R"({"result":true,"path":)");
                AppendJsonString(out, reply["path"].get_ref<const std::string&>());
                AppendFileBase64(
                    out, *target.Path,
                    [&] {
                        reply["actualPath"] = target.Path->toStdString();
                        out.append(R"(,"actualPath":)");
                        AppendJsonString(out, reply["actualPath"].get_ref<const std::string&>());
                        out.append(R"(,"data":")");
                    },
                    "\\n");
                // Base64 and its escaped line breaks stand in a JSON string as they are.
                out.append("\"}");
                qCDebug(logFiles, "Read a file into a message of %lld bytes in %lld ms",
                        static_cast<long long>(out.size()), static_cast<long long>(clock.elapsed()));
            });
            return;
        } catch (const IOError& error) {
            reply["result"] = false;
            reply["errorMessage"] = error.what();
            reply["errorNumber"] = error.ErrorNumber();
        }
    }
    mSend(QStringLiteral("internal_fileRead"), reply);
}

void FileServices::FileSave(const Json& parameters) {
    Parameters::Member(parameters, "sessionId");
    const QString pathText = Parameters::Text(parameters, "path", DefaultSavePath());
    const DataText data(Parameters::Member(parameters, "data"));

    Json reply = Json::object();
    reply["path"] = pathText.toStdString();
    const Resolution target = resolve(pathText);
    if (!target.Path) {
        reply["result"] = false;
        if (!target.Failure.isEmpty())
            reply["errorMessage"] = target.Failure.toStdString();
    } else {
        reply["actualPath"] = target.Path->toStdString();
        writeDecoded(reply, *target.Path, data);
    }
    mSend(QStringLiteral("internal_fileSave"), reply);
}

void FileServices::FileSelect(const Json& parameters) {
    FileDialog dialog;
    Json reply = startDialog(parameters, FileDialog::OpenFiles, dialog);
    dialog.FollowAlias = Parameters::Boolean(parameters, "followAlias", true);
    const QStringList chosen = dialog.Show();
    Json paths = Json::array();
    for (const QString& path : chosen)
        paths.push_back(path.toStdString());
    reply["result"] = !chosen.isEmpty();
    reply["paths"] = std::move(paths);
    mSend(QStringLiteral("internal_fileSelect"), reply);
}

void FileServices::FolderSelect(const Json& parameters) {
    FileDialog dialog;
    Json reply = startDialog(parameters, FileDialog::ChooseFolder, dialog);
    const QStringList chosen = dialog.Show();
    if (!chosen.isEmpty())
        reply["path"] = chosen.first().toStdString();
    mSend(QStringLiteral("internal_folderSelect"), reply);
}

void FileServices::FileSaveDialog(const Json& parameters) {
    FileDialog dialog;
    Json reply = startDialog(parameters, FileDialog::SaveFile, dialog);
    const QStringList chosen = dialog.Show();
    if (chosen.isEmpty()) {
        reply["result"] = false;
        mSend(QStringLiteral("internal_fileSaveDialog"), reply);
        return;
    }
    const QString path = chosen.first();
    reply["path"] = path.toStdString();
    const auto found = parameters.find("data");
    if (found != parameters.end())
        writeDecoded(reply, path, DataText(*found));
    mSend(QStringLiteral("internal_fileSaveDialog"), reply);
}

} // namespace TessavinBundle
