#include "bridge/child_channel.h"

#include "core/log.h"

namespace TessavinBundle {

namespace {
// The handshake is sent and forgotten; this long it may take before it is given up.
constexpr std::chrono::milliseconds HandshakeTimeout{1000};
constexpr const char* NotReadingError = "the application is not reading its messages";
} // namespace

ChildChannel::ChildChannel(QString userAgent, SystemData systemData, qsizetype queueLimit)
    : mUserAgent(std::move(userAgent)), mSystemData(std::move(systemData)), mSender(queueLimit) {}

void ChildChannel::SetSite(const QString& baseURL, const QSslCertificate& pinned, bool remote,
                           TokenSource token) {
    mToken = std::move(token);
    mBaseURL = baseURL;
    mPinned = remote ? QSslCertificate() : pinned;
    mRemote = remote;
}

QUrl ChildChannel::messageURL() const {
    // The session id is one path segment, whatever the page put in it.
    return QUrl(mBaseURL + QStringLiteral("/tessavinbundle/") +
                QString::fromLatin1(QUrl::toPercentEncoding(mSessionId)));
}

OutboundPost ChildChannel::post(QByteArray body) const {
    OutboundPost post;
    post.Url = messageURL();
    // Bundle-Auth's slot is filled as the post leaves; it stays second, before the handshake's
    // Bundle-Data, as every earlier release sent it.
    post.Headers = {{"User-Agent", mUserAgent.toUtf8()}, {"Bundle-Auth", QByteArray()}};
    post.LateHeaders = [token = mToken]() -> QList<std::pair<QByteArray, QByteArray>> {
        return {{"Bundle-Auth", token ? token().toLatin1() : QByteArray()}};
    };
    post.Body = std::move(body);
    post.ContentType = "application/json";
    // The child proves itself with the certificate it showed at start-up; any other site is
    // checked as usual.
    post.Pinned = mPinned;
    post.Timeout = MessageSender::DefaultTimeout;
    return post;
}

void ChildChannel::Handshake(const QString& sessionId) {
    if (!mSessionId.isEmpty())
        return;
    mSessionId = sessionId;
    if (mBaseURL.isEmpty())
        return;
    OutboundPost handshake = post(QByteArray::fromStdString(mSystemData()));
    handshake.Headers.emplace_back("Bundle-Data", "True");
    // Trusted as every message is (see post): the system data goes only to the child that
    // showed the pinned certificate at start-up, or to a remote site the system vouches for.
    handshake.Timeout = HandshakeTimeout;
    mSender.Post(std::move(handshake));
}

void ChildChannel::SendMessage(const QString& name, const Json& data) {
    send(name, MessageBody(name, data), &data);
}

void ChildChannel::SendMessageWith(const QString& name, const MessageDataWriter& writeData) {
    send(name, MessageBodyWith(name, writeData), nullptr);
}

void ChildChannel::send(const QString& name, QByteArray body, const Json* data) {
    if (mBaseURL.isEmpty()) {
        qCDebug(logBridge).noquote() << "No application to send" << name << "to";
        return;
    }
    // The outcome is not looked at: an unreachable child loses the message, as a closed one would.
    if (mSender.Post(post(std::move(body))))
        return;
    // The queue is full: the page's request still gets an answer, in its place in the order.
    qCWarning(logBridge).noquote() << "The application is not reading its messages:" << name
                                   << "was not sent";
    Json error = Json::object();
    // What the page matches answers by comes first (a setting read goes by its name, a dialog
    // by its id), so that the call is settled rather than left to its time-out.
    if (data && data->is_object())
        for (const char* key : {"id", "name", "path"})
            if (const auto it = data->find(key); it != data->end())
                error[key] = *it;
    error["result"] = false;
    error["errorMessage"] = NotReadingError;
    mSender.Post(post(MessageBody(name, error)), true);
}

} // namespace TessavinBundle
