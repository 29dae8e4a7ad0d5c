#pragma once
// Everything a page may ask of the host, behind one gate: the request gate checks the token and
// the JSON, and the method table checks the parameters against the row's shape, runs the row and
// sends its answer through the child channel. The rows are handed in by whoever puts the page's
// services together: this knows rows, not the services behind them. A malformed request is
// dropped with one log line; a service's own failure is raised again once the web engine's call
// has returned.

#include <functional>

#include <QJsonArray>
#include <QString>

#include "bridge/method_table.h"
#include "bridge/page_window.h"
#include "bridge/request_gate.h"
#include "core/json.h"

namespace TessavinBundle {

class ChildChannel;

class PageServices {
public:
    using Verify = std::function<bool(quint64 code)>;
    // Adds the page's rows to the table, family by family, in the order they are to be tried.
    using AddRows = std::function<void(MethodTable& table)>;

    // A name that no row has is the application's own: it goes to window's PageMessage.
    PageServices(PageWindow& window, ChildChannel& channel, Verify verify, const AddRows& addRows);

    // From now on requests are dropped: the window is closing.
    void Close() { mClosed = true; }

    // Whether token passes the gate's check of a request's auth token (for what the bridge hands
    // out beside requests).
    bool Authenticates(const QString& token) const { return !mClosed && mGate.Authenticates(token); }

    // One request as the page bridge delivers it. Never throws.
    void Handle(const QString& method, const QJsonArray& arguments, std::string* longFirst);

private:
    static void logDropped(const QString& method, const char* reason);

    PageWindow& mWindow;
    ChildChannel& mChannel;
    RequestGate mGate;
    MethodTable mMethods;
    bool mClosed = false;
};

} // namespace TessavinBundle
