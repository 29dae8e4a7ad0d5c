/*
 * Serves each page request the bridge hands over: the request gate sorts it into ignored, a
 * session handshake or a call, and a call goes through the method table, whose answers go out over
 * the child channel and whose unknown names go to the window's PageMessage. Malformed requests are
 * logged and dropped; any other exception is raised again later from the event loop, so Handle
 * lets nothing escape.
 */
#include "bridge/page_services.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "bridge/child_channel.h"
#include "core/json_parameters.h"
#include "core/log.h"

namespace TessavinBundle {

PageServices::PageServices(PageWindow& window, ChildChannel& channel, Verify verify, const AddRows& addRows)
    : mWindow(window), mChannel(channel), mGate(std::move(verify)),
      mMethods([this](const QString& name, const Json& data) { mChannel.SendMessage(name, data); },
               [this](const QString& name, const Answer::TextWriter& write) {
                   mChannel.SendMessageWith(name, write);
               }) {
    addRows(mMethods);
    // Everything else is the application's own.
    mMethods.SetFallback(
        [this](const QString& name, const Json& parameters) { mWindow.PageMessage(name, parameters); });
}

void PageServices::Handle(const QString& method, const QJsonArray& arguments, std::string* longFirst) {
    if (mClosed)
        return;
    // Stays empty until the gate has admitted a call, so a request the gate rejects is logged
    // without a method name.
    QString name;
    try {
        const PageRequest request = mGate.Admit(method, arguments, longFirst);
        switch (request.Kind) {
        case PageRequest::Ignored:
            break;
        case PageRequest::Handshake:
            // A handshake on a channel that already has a session is ignored, and the window is
            // told only if this handshake actually started one.
            if (!mChannel.HasSession()) {
                mChannel.Handshake(request.SessionId);
                if (mChannel.HasSession())
                    mWindow.PageSessionStarted();
            }
            break;
        case PageRequest::Call:
            name = request.Method;
            mMethods.Dispatch(request.Method, request.Parameters);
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

} // namespace TessavinBundle
