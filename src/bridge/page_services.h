#pragma once
// Everything a page may ask of the host, behind one gate: the request gate checks the token and
// the JSON, and the method table, assembled from each service family's rows, checks the
// parameters against the row's shape, runs the row and sends its answer through the child
// channel. A malformed request is dropped with one log line; a service's own failure is raised
// again once the web engine's call has returned.

#include <optional>

#include <QJsonArray>
#include <QString>

#include "bridge/method_table.h"
#include "bridge/page_window.h"
#include "bridge/request_gate.h"
#include "core/json.h"
#include "files/file_services.h"
#include "files/path_macros.h"

namespace TessavinBundle {

class ChildChannel;

class PageServices {
public:
    using Verify = std::function<bool(quint64 code)>;

    PageServices(PageWindow& window, ChildChannel& channel, Verify verify);

    // The folders behind the window's own path macros, known once loading is complete.
    void SetFolders(const WindowFolders& folders) { mFiles.Paths().SetFolders(folders); }

    // From now on requests are dropped: the window is closing.
    void Close() { mClosed = true; }

    // Whether token passes the gate's check of a request's auth token (for what the bridge hands
    // out beside requests).
    bool Authenticates(const QString& token) const { return !mClosed && mGate.Authenticates(token); }

    // One request as the page bridge delivers it. Never throws.
    void Handle(const QString& method, const QJsonArray& arguments, std::string* longFirst);

    // A page's path text as a native path, by the file services' resolver; nullopt when it names
    // nothing or is refused (a macro whose folder this system or window lacks, a NUL).
    std::optional<QString> ResolvePath(const QString& pathText) const;

private:
    static void logDropped(const QString& method, const char* reason);

    PageWindow& mWindow;
    ChildChannel& mChannel;
    RequestGate mGate;
    FileServices mFiles;
    MethodTable mMethods;
    bool mClosed = false;
};

} // namespace TessavinBundle
