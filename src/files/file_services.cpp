/*
 * Builds the answers of the page's file requests around PagePaths::Resolve. Each method resolves
 * the page's path text first, and a refused path or one that names nothing is answered without
 * touching the disk. Only then does it list, read, write, create or describe through the platform
 * calls. System failures arrive as IOError and become "result": false with "errorNumber" and
 * "errorMessage" instead of escaping. A read is streamed as JSON text straight into the reply's
 * body, while the other answers are built as Json values.
 */
#include "files/file_services.h"

#include <QElapsedTimer>

#include "core/errors.h"
#include "core/json_text.h"
#include "core/log.h"
#include "files/directory_listing.h"
#include "files/file_content.h"
#include "platform/file_system.h"

namespace TessavinBundle {

namespace {

// Used only when decoding fails, before any file is opened, so its claim that nothing was written
// holds.
const QString InvalidBase64 = QStringLiteral("The data is not valid Base64 text; nothing was written.");
} // namespace

// The whole text is decoded before anything is written, so text that is not Base64 never replaces
// the target file.
void FileServices::WriteDecoded(Json& answer, const QString& path, std::string_view base64) {
    QElapsedTimer clock;
    clock.start();
    const auto bytes = DecodeBase64(base64);
    if (!bytes) {
        answer["result"] = false;
        answer["errorMessage"] = InvalidBase64.toStdString();
        return;
    }
    // restart answers the decoding time and starts the clock again, so the elapsed value logged
    // below covers only the write and sync.
    const qint64 decoded = clock.restart();
    WriteBytes(answer, path, std::string_view(bytes->constData(), size_t(bytes->size())));
    // Only a successful save is logged; WriteBytes has set "result" to true or false by now.
    if (answer["result"] == true)
        qCDebug(logFiles, "Saved %lld bytes: decoded in %lld ms, written and synced in %lld ms",
                static_cast<long long>(bytes->size()), static_cast<long long>(decoded),
                static_cast<long long>(clock.elapsed()));
}

// Only IOError becomes a failure answer here; any other exception passes on to the caller.
void FileServices::WriteBytes(Json& answer, const QString& path, std::string_view bytes) {
    try {
        Platform::ReplaceFile(path, bytes);
        answer["result"] = true;
    } catch (const IOError& error) {
        answer["result"] = false;
        answer["errorNumber"] = error.ErrorNumber();
        answer["errorMessage"] = error.what();
    }
}

Answer FileServices::Listing(const QString& pathText) const {
    const PagePaths::Resolved target = mPaths.Resolve(pathText);
    // A path that names no folder at all gets the failure answer rather than silence.
    if (!target.Path)
        return Json::object();
    QElapsedTimer clock;
    clock.start();
    auto text = TessavinBundle::DirectoryListingText(pathText, *target.Path);
    // An empty Answer, unlike the empty object above: the listing that cannot be made gets no
    // answer at all.
    if (!text)
        return {};
    qCDebug(logFiles, "Listed a folder into a message of %lld bytes in %lld ms",
            static_cast<long long>(text->size()), static_cast<long long>(clock.elapsed()));
    // The listing text is moved into the writer, which copies it into the message body when the
    // answer is written.
    return Answer::Text(
        [text = std::move(*text)](QByteArray& out) { out.append(text.data(), qsizetype(text.size())); });
}

void FileServices::Read(const QString& pathText, const MethodTable::Reply& reply) const {
    // An empty path gets no reply of any kind, not even a failure answer.
    if (pathText.isEmpty())
        return;
    const PagePaths::Resolved target = mPaths.Resolve(pathText);
    // Sent as a value only on failure; the streamed body writes its own "result" and "path".
    Json answer = Json::object();
    answer["result"] = true;
    answer["path"] = pathText.toStdString();
    if (!target.Path) {
        answer["result"] = false;
        if (!target.Refusal.isEmpty())
            answer["errorMessage"] = target.Refusal.toStdString();
    } else {
        try {
            // The answer is written as JSON text with the content encoded straight into the
            // message's body: a value holding the content, written out again into the body,
            // cost a pass and a copy of a hundred megabytes more.
            QElapsedTimer clock;
            clock.start();
            // The writer captures answer, target and clock by reference, so it must run before
            // Read returns; only an IOError thrown while reply runs it reaches the catch below.
            reply(Answer::Text([&](QByteArray& out) {
                out.append(R"({"result":true,"path":)");
                AppendJsonString(out, answer["path"].get_ref<const std::string&>());
                // "actualPath" and the opening of "data" are written only once the file is open.
                // The break passed is backslash and n, a JSON escape. For "a.txt" the body becomes
                // {"result":true,"path":"a.txt","actualPath":"<native>","data":"<lines joined by
                // \n>"}.
                AppendFileBase64(
                    out, *target.Path,
                    [&] {
                        answer["actualPath"] = target.Path->toStdString();
                        out.append(R"(,"actualPath":)");
                        AppendJsonString(out, answer["actualPath"].get_ref<const std::string&>());
                        out.append(R"(,"data":")");
                    },
                    "\\n");
                // Base64 and its escaped line breaks stand in a JSON string as they are.
                out.append("\"}");
                qCDebug(logFiles, "Read a file into a message of %lld bytes in %lld ms",
                        static_cast<long long>(out.size()), static_cast<long long>(clock.elapsed()));
            }));
            return;
        } catch (const IOError& error) {
            // Nothing was sent: the failure goes in its place.
            answer["result"] = false;
            // A failure after the file opened also carries the "actualPath" set in the opened
            // step.
            answer["errorMessage"] = error.what();
            answer["errorNumber"] = error.ErrorNumber();
        }
    }
    // Sends the refusal, the answer for a path naming nothing (result false, no errorMessage) or
    // the caught error as a Json value.
    reply(std::move(answer));
}

namespace {

// The start of a folder's or a description's answer.
Json pathAnswer(const QString& pathText) {
    Json answer = Json::object();
    answer["result"] = true;
    answer["path"] = pathText.toStdString();
    return answer;
}

// Notes where a resolved path leads ("actualPath"); for one that could not be resolved, closes
// the answer as {"result": false, "path"} with the reason where there is one, and says so.
bool resolvedInto(Json& answer, const std::optional<QString>& path, const QString& failure) {
    if (!path) {
        answer["result"] = false;
        if (!failure.isEmpty())
            answer["errorMessage"] = failure.toStdString();
        return false;
    }
    answer["actualPath"] = path->toStdString();
    return true;
}

void noteFailure(Json& answer, const IOError& error) {
    answer["result"] = false;
    answer["errorNumber"] = error.ErrorNumber();
    answer["errorMessage"] = error.what();
}

} // namespace

// On success the answer stays pathAnswer's result true plus "actualPath"; folders already present
// are not an error of this code's making.
Json FileServices::CreateFolder(const QString& pathText) const {
    Json answer = pathAnswer(pathText);
    const PagePaths::Resolved target = mPaths.Resolve(pathText);
    if (!resolvedInto(answer, target.Path, target.Refusal))
        return answer;
    try {
        Platform::MakeFolders(*target.Path);
    } catch (const IOError& error) {
        noteFailure(answer, error);
    }
    return answer;
}

Json FileServices::Describe(const QString& pathText) const {
    Json answer = pathAnswer(pathText);
    const PagePaths::Resolved target = mPaths.Resolve(pathText);
    if (!resolvedInto(answer, target.Path, target.Refusal))
        return answer;
    try {
        const Platform::PathStatus status = Platform::StatusOfPath(*target.Path);
        answer["exists"] = status.Exists;
        // A missing item still answers "result": true, with "exists": false and none of the type
        // fields.
        if (!status.Exists)
            return answer;
        const Platform::EntryStatus& entry = status.Entry;
        // Anything that is neither a folder nor a regular file is reported as "other".
        answer["type"] = entry.IsFolder ? "folder" : entry.IsRegular ? "file" : "other";
        answer["isLink"] = status.IsLink;
        answer["length"] = entry.Length;
        answer["modificationDateTime"] = ListingDateTime(entry.ModifiedMsecs);
        answer["isReadable"] = entry.Readable;
        answer["isWriteable"] = entry.Writeable;
    } catch (const IOError& error) {
        noteFailure(answer, error);
    }
    return answer;
}

std::optional<QString> FileServices::NativePath(const QString& pathText) const {
    // The refusal reason is dropped; Resolve has already logged it.
    return mPaths.Resolve(pathText).Path;
}

FileServices::SaveTarget FileServices::BeginSave(const QString& pathText) const {
    // On success the answer gets no "result" here: the later write adds it.
    Json answer = Json::object();
    answer["path"] = pathText.toStdString();
    const PagePaths::Resolved target = mPaths.Resolve(pathText);
    if (!target.Path) {
        answer["result"] = false;
        if (!target.Refusal.isEmpty())
            answer["errorMessage"] = target.Refusal.toStdString();
        return {std::move(answer), std::nullopt};
    }
    answer["actualPath"] = target.Path->toStdString();
    return {std::move(answer), target.Path};
}

Json FileServices::Save(const QString& pathText, std::string_view base64) const {
    SaveTarget target = BeginSave(pathText);
    // A refused path skips the write; its answer already holds "result": false from BeginSave.
    if (target.Path)
        WriteDecoded(target.Answer, *target.Path, base64);
    return std::move(target.Answer);
}

} // namespace TessavinBundle
