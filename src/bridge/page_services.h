#pragma once
// Everything a page may ask of the host, behind one gate: the request gate checks origin-side
// token and JSON, the method table names every internal service in one place, and each service
// answers through the child channel. A malformed request is dropped with one log line; a
// service's own failure is raised again once the web engine's call has returned.

#include <optional>

#include <QJsonArray>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "bridge/method_table.h"
#include "bridge/request_gate.h"
#include "core/json.h"
#include "files/file_services.h"
#include "files/path_macros.h"

class QWidget;

namespace TessavinBundle {

class ChildChannel;

// What the page services need of the window they serve, and nothing more.
class PageWindow {
public:
    virtual ~PageWindow() = default;
    // The window's own setting methods, so that a subclass's versions are the ones called.
    virtual QVariant PageSettingRead(const QString& name, const QString& fallback) = 0;
    virtual void PageSettingWrite(const QString& name, const QString& value) = 0;
    virtual void PageSetModified(bool modified) = 0;
    // Ends the application with exitCode through the normal closing steps (which may veto it).
    virtual void PageQuit(int exitCode) = 0;
    // A method the host does not implement: the application's own.
    virtual void PageMessage(const QString& name, const Json& parameters) = 0;
    // The widget that window verbs act on.
    virtual QWidget& PageWidget() = 0;
};

class PageServices {
public:
    using Verify = std::function<bool(quint64 code)>;

    PageServices(PageWindow& window, ChildChannel& channel, Verify verify);

    // The folders behind the window's own path macros, known once loading is complete.
    void SetFolders(const WindowFolders& folders) { mFolders = folders; }

    // From now on requests are dropped: the window is closing.
    void Close() { mClosed = true; }

    // One request as the page bridge delivers it. Never throws.
    void Handle(const QString& method, const QJsonArray& arguments, std::string* longFirst);

    // A page's path text as a native path; nullopt when it names nothing. A macro whose folder
    // this system or window lacks throws UndefinedPathMacro.
    std::optional<QString> ResolvePath(const QString& pathText) const;

private:
    void buildMethodTable();
    void dispatch(const QString& method, const Json& parameters);
    void messageDialog(const Json& parameters);
    static void logDropped(const QString& method, const char* reason);

    PageWindow& mWindow;
    ChildChannel& mChannel;
    RequestGate mGate;
    MethodTable mMethods;
    FileServices mFiles;
    WindowFolders mFolders;
    bool mClosed = false;
};

} // namespace TessavinBundle
