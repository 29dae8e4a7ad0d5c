#pragma once
// The host's side of the conversation with the child application: the session handshake and
// every message, POSTed to the child's message address with a fresh Bundle-Auth token, in
// order, on the sender's own thread.

#include <functional>

#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include "bridge/message_sender.h"
#include "core/json.h"

namespace TessavinBundle {

class ChildChannel {
public:
    // The current auth token, made when a message is sent.
    using TokenSource = std::function<QString()>;
    // The system data the handshake carries.
    using SystemData = std::function<std::string()>;

    // queueLimit bounds the bytes of messages waiting to go (see DefaultQueueLimit).
    ChildChannel(QString userAgent, SystemData systemData, qsizetype queueLimit = DefaultQueueLimit);
    // The user agent of every request from now on; set before the first message.
    void SetUserAgent(const QString& userAgent) { mUserAgent = userAgent; }

    // Where messages go from now on. A loopback child proves itself with pinned, the handshake
    // as every message (see ChildTrust); a remote application must show a valid certificate.
    // token makes the Bundle-Auth value when a message leaves; it runs on the sender's thread,
    // so it holds what it needs.
    void SetSite(const QString& baseURL, const QSslCertificate& pinned, bool remote, TokenSource token);

    // The page's session id: set by the first handshake that carries one, never cleared; that
    // first handshake sends the system data.
    void Handshake(const QString& sessionId);
    // True once a handshake has set the session.
    bool HasSession() const { return !mSessionId.isEmpty(); }

    // Queues {"name":..., "data":...} and returns at once: the window never waits on the child.
    // Messages leave in order, each with its own time-out. With no site yet the message has
    // nowhere to go and is dropped with a debug line. One that would take the queue past its
    // limit (a child that has stopped reading) is not queued: an error answer under the same
    // name, {"result": false, "errorMessage": ...}, goes in its place, led by the "id", "name"
    // and "path" of data when it has them, so that the page can tell which call it answers.
    // Raises nlohmann::json's type_error for invalid UTF-8 in data.
    void SendMessage(const QString& name, const Json& data);
    // The same with data written as compact JSON text by writeData, straight into the body
    // (see MessageBodyWith); whatever writeData raises leaves nothing sent.
    void SendMessageWith(const QString& name, const MessageDataWriter& writeData);

private:
    QUrl messageURL() const;
    OutboundPost post(QByteArray body) const;
    void send(const QString& name, QByteArray body, const Json* data);

    QString mUserAgent;
    TokenSource mToken;
    SystemData mSystemData;
    QString mBaseURL;
    QSslCertificate mPinned;
    bool mRemote = false;
    QString mSessionId;
    // Last, so that it goes first: its thread ends before what the posts refer to.
    MessageSender mSender;
};

} // namespace TessavinBundle
