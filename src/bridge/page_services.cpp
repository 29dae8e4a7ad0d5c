#include "bridge/page_services.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QWidget>

#include "bridge/child_channel.h"
#include "bridge/message_dialog_request.h"
#include "bridge/window_verbs.h"
#include "core/json_parameters.h"
#include "core/log.h"

namespace TessavinBundle {

PageServices::PageServices(PageWindow& window, ChildChannel& channel, Verify verify)
    : mWindow(window), mChannel(channel), mGate(std::move(verify)),
      mFiles([this](const QString& path) { return ResolvePath(path); },
             [this](const QString& name, const Json& data) { mChannel.SendMessage(name, data); },
             [this](const QString& name, const FileServices::TextWriter& write) {
                 mChannel.SendMessageWith(name, write);
             }) {
    buildMethodTable();
}

void PageServices::Handle(const QString& method, const QJsonArray& arguments, std::string* longFirst) {
    if (mClosed)
        return;
    QString name;
    try {
        const PageRequest request = mGate.Admit(method, arguments, longFirst);
        switch (request.Kind) {
        case PageRequest::Ignored:
            break;
        case PageRequest::Handshake:
            mChannel.Handshake(request.SessionId);
            break;
        case PageRequest::Call:
            name = request.Method;
            dispatch(request.Method, request.Parameters);
            break;
        }
    } catch (const MalformedRequest& error) {
        logDropped(name, error.what());
    } catch (const Json::exception& error) {
        logDropped(name, error.what());
    } catch (...) {
        // A service's own failure is no fault of the page: it goes where every unhandled error
        // goes, raised again once the web engine's call has returned (its frames must never be
        // unwound by an exception).
        QMetaObject::invokeMethod(
            qApp, [error = std::current_exception()] { std::rethrow_exception(error); },
            Qt::QueuedConnection);
    }
}

void PageServices::logDropped(const QString& method, const char* reason) {
    if (method.isEmpty())
        qCWarning(logBridge, "Dropped a malformed page request: %s", reason);
    else
        qCWarning(logBridge, "Dropped a malformed page request for %s: %s", qPrintable(method), reason);
}

void PageServices::dispatch(const QString& method, const Json& parameters) {
    // An absent parameters value is no use to any service of the bundle's own.
    if (parameters.is_null() && !mMethods.Find(method).isEmpty())
        throw MalformedRequest(QStringLiteral("the parameters are null"));
    mMethods.Dispatch(method, parameters);
}

std::optional<QString> PageServices::ResolvePath(const QString& pathText) const {
    // One table for the whole process, filled again from this window and the system on every
    // call, so no entry is older than the call that uses it.
    static PathMacros definitions;
    definitions.Define(mFolders);
    return ResolveLocalPath(pathText, definitions);
}

// Every service a page can name, in one table.
void PageServices::buildMethodTable() {
    // An internal service that needs an object ignores an array quietly.
    const auto objectOnly = [](std::function<void(const Json&)> service) {
        return [service = std::move(service)](const Json& parameters) {
            if (parameters.is_array())
                return;
            service(Parameters::Object(parameters));
        };
    };

    // Window
    mMethods.Add(QStringLiteral("internal_windowChanged"), objectOnly([this](const Json& parameters) {
                     mWindow.PageSetModified(Parameters::Boolean(parameters, "value"));
                 }));
    // Settings
    mMethods.Add(QStringLiteral("internal_settingRead"), objectOnly([this](const Json& parameters) {
                     const QString name = Parameters::Text(parameters, "name");
                     const QString fallback = Parameters::Text(parameters, "value");
                     Json answer = Json::object();
                     answer["name"] = name.toStdString();
                     answer["value"] = mWindow.PageSettingRead(name, fallback).toString().toStdString();
                     mChannel.SendMessage(QStringLiteral("internal_settingRead"), answer);
                 }));
    mMethods.Add(QStringLiteral("internal_settingWrite"), objectOnly([this](const Json& parameters) {
                     mWindow.PageSettingWrite(Parameters::Text(parameters, "name"),
                                              Parameters::Text(parameters, "value"));
                 }));
    // Window
    mMethods.Add(QStringLiteral("internal_quit"), objectOnly([this](const Json& parameters) {
                     mWindow.PageQuit(int(Parameters::Integer(parameters, "value")));
                 }));
    // Files
    mMethods.Add(QStringLiteral("internal_fileSelect"), [this](const Json& p) { mFiles.FileSelect(p); });
    mMethods.Add(QStringLiteral("internal_fileSaveDialog"),
                 [this](const Json& p) { mFiles.FileSaveDialog(p); });
    mMethods.Add(QStringLiteral("internal_fileSave"), [this](const Json& p) { mFiles.FileSave(p); });
    mMethods.Add(QStringLiteral("internal_folderSelect"), [this](const Json& p) { mFiles.FolderSelect(p); });
    // Dialogs and window verbs
    mMethods.Add(QStringLiteral("internal_messageDialog"), [this](const Json& p) { messageDialog(p); });
    mMethods.Add(QStringLiteral("internal_windowMessage"), [this](const Json& p) {
        const QString verb = Parameters::Text(p, "value");
        if (!ApplyWindowVerb(mWindow.PageWidget(), verb))
            qCDebug(logBridge).noquote() << "Ignored the unknown window verb" << verb;
    });
    // Files
    mMethods.Add(QStringLiteral("internal_directoryListing"),
                 [this](const Json& p) { mFiles.DirectoryListing(Parameters::Text(p, "path")); });
    mMethods.Add(QStringLiteral("internal_fileRead"),
                 [this](const Json& p) { mFiles.FileRead(Parameters::Text(p, "path")); });
    // Everything else is the application's own.
    mMethods.SetFallback(
        [this](const QString& name, const Json& parameters) { mWindow.PageMessage(name, parameters); });
}

void PageServices::messageDialog(const Json& parameters) {
    const MessageDialogRequest request = ReadMessageDialogRequest(parameters);
    const int button = request.Dialog.Show();
    mChannel.SendMessage(QStringLiteral("internal_messageDialog"), MessageDialogAnswer(request.Id, button));
}

} // namespace TessavinBundle
