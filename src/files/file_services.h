#pragma once
// The page's file services: a page's path text resolved and refused as the page is promised
// (through PagePaths, the one resolver), and the answers of a listing, a read and a save built
// for it. The work itself is done by the plain pieces beside this (listing, file content,
// dialogs, and the platform's file calls, which open every path through the one walk); the
// requests' rows, which read the parameters, are in file_methods.h. Needs no window.

#include <optional>
#include <string_view>

#include <QString>

#include "bridge/method_table.h"
#include "core/json.h"
#include "files/page_paths.h"

namespace TessavinBundle {

class FileServices {
public:
    FileServices() = default;
    FileServices(const FileServices&) = delete;
    FileServices& operator=(const FileServices&) = delete;

    // The resolver of the page's path texts; its folders are the window's.
    PagePaths& Paths() { return mPaths; }
    const PagePaths& Paths() const { return mPaths; }

    // The work behind the rows. A path text holding a NUL character is refused as one naming an
    // undefined macro is: the failure answer, with the reason where the answer has room for it.
    // The listing of pathText: the entries, the failure answer {} for a path that names nothing,
    // or no answer.
    Answer Listing(const QString& pathText) const;
    // Answers the content of pathText in Base64 lines, or the failure with the system's error;
    // no answer for an empty path.
    void Read(const QString& pathText, const MethodTable::Reply& reply) const;
    // Writes the decoded base64 to pathText: {"path", "actualPath", "result", ...}.
    Json Save(const QString& pathText, std::string_view base64) const;
    // Creates the folder pathText names and the missing folders on its way: {"result", "path",
    // "actualPath"}, with the system's "errorNumber" and "errorMessage" on failure; a refused
    // path answers {"result": false, "path", "errorMessage"}, one that names nothing
    // {"result": false, "path"}.
    Json CreateFolder(const QString& pathText) const;
    // Whether pathText names an item and what it is, links followed as a listing follows them:
    // {"result": true, "path", "actualPath", "exists", then for an item "type" ("file", "folder",
    // "other"), "isLink", "length", "modificationDateTime", "isReadable", "isWriteable"}. A
    // failure to look, a refused path and a path that names nothing answer as CreateFolder's do.
    Json Describe(const QString& pathText) const;
    // The native path of a page's path text under the same rules, for a value that only steers
    // (a dialog's start folder); nullopt where the path is refused (with a log line, as for
    // every request) or names nothing.
    std::optional<QString> NativePath(const QString& pathText) const;
    // Writes the decoded base64 to a native path and notes the outcome in answer: "result", then
    // the system's error, or the refusal of text that is not Base64.
    static void WriteDecoded(Json& answer, const QString& path, std::string_view base64);
    // A save of bytes that come later (a page printed to PDF), under the save's path rules: the
    // start of its answer ({"path", "actualPath"}, or the refusal {"path", "result": false,
    // "errorMessage"}) and, when the path was accepted, the native path to write to.
    struct SaveTarget {
        Json Answer;
        std::optional<QString> Path;
    };
    SaveTarget BeginSave(const QString& pathText) const;
    // Writes bytes to a native path as a save does and notes the outcome in answer: "result",
    // then the system's error.
    static void WriteBytes(Json& answer, const QString& path, std::string_view bytes);

    // The path a save without "path" writes to.
    static QString DefaultSavePath() { return QStringLiteral("{desktop}/file.txt"); }

private:
    PagePaths mPaths;
};

} // namespace TessavinBundle
