#pragma once
// The page's file services: requests read from JSON parameters, answers built as JSON and handed
// to a sender. The work itself is done by the plain pieces beside this (path macros, listing,
// file content, dialogs), so this class stays a thin adapter and needs no window.

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>

#include "core/json.h"

namespace TessavinBundle {

class FileServices {
public:
    // A page's path text as a native path; nullopt when it names nothing. May throw
    // UndefinedPathMacro.
    using Resolver = std::function<std::optional<QString>(const QString& pathText)>;
    // Hands an answer to the child under the request's method name.
    using Sender = std::function<void(const QString& name, const Json& data)>;
    // The same for an answer written as compact JSON text (large listings, file contents) by
    // write, which appends it to out: the sender's message body, so that a file's content is
    // encoded straight into it. What write raises goes through the sender, which then sends
    // nothing.
    using TextWriter = std::function<void(QByteArray& out)>;
    using TextSender = std::function<void(const QString& name, const TextWriter& write)>;

    // Without sendText, text answers are parsed and handed to send.
    FileServices(Resolver resolve, Sender send, TextSender sendText = {});

    // Each answers under its method name ("internal_directoryListing" and so on). A request
    // that lacks a required key throws MalformedRequest before anything is done. A path text
    // holding a NUL character is refused as one naming an undefined macro is: the failure
    // answer, with the reason where the answer has room for it.
    void DirectoryListing(const QString& pathText);
    void FileRead(const QString& pathText);
    void FileSave(const Json& parameters);
    void FileSelect(const Json& parameters);
    void FolderSelect(const Json& parameters);
    void FileSaveDialog(const Json& parameters);

    // The path a save without "path" writes to.
    static QString DefaultSavePath() { return QStringLiteral("{desktop}/file.txt"); }

private:
    struct Resolution;
    Resolution resolve(const QString& pathText) const;
    void sendText(const QString& name, const TextWriter& write);

    Resolver mResolve;
    Sender mSend;
    TextSender mSendText;
};

} // namespace TessavinBundle
