#include "bridge/http_post.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include "bridge/http_answer_reader.h"

namespace TessavinBundle {

namespace {

// A TLS body is handed to the socket in pieces of this size, so that its encrypted copy never
// holds more than a piece or two of it at once.
constexpr qsizetype TlsPiece = qsizetype(4) << 20;
// A body this small goes out in one write with the head.
constexpr qsizetype SmallBody = qsizetype(64) << 10;

bool isSecure(const QUrl& url) {
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

int defaultPort(const QUrl& url) {
    return isSecure(url) ? 443 : 80;
}

// "host" or "host:port", as the Host header and as the connection's name.
QByteArray hostField(const QUrl& url) {
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1 && url.port() != defaultPort(url))
        host += ':' + QByteArray::number(url.port());
    return host;
}

QByteArray requestHead(const HttpPostRequest& request) {
    QByteArray target = request.Url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (request.Url.hasQuery())
        target += '?' + request.Url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray head;
    head.reserve(256);
    head += "POST " + target + " HTTP/1.1\r\nHost: " + hostField(request.Url) + "\r\n";
    for (const auto& [name, value] : request.Headers)
        head += name + ": " + value + "\r\n";
    if (!request.ContentType.isEmpty())
        head += "Content-Type: " + request.ContentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(request.Body.size()) + "\r\n";
    head += "Connection: Keep-Alive\r\n\r\n";
    return head;
}

} // namespace

// The connection kept from one exchange to the next, and the exchange on it.
class HttpPoster::Connection : public QObject {
public:
    Connection();
    ~Connection() override { dropSocket(); }

    void Start(HttpPostRequest request, std::function<void()> progress, Done done);
    void Abort();

private:
    void connectNew();
    void sendRequest();
    void onWritten();
    void feedBody();
    // Bytes handed to the socket that have not left yet, encrypted ones included.
    qint64 unsent() const;
    // Whether the kept connection still stands open with nothing unasked for on it.
    bool usable() const;
    void onReadable();
    void onFailed(const QString& error);
    void finish(HttpPostResult result, bool keep);
    // Ends an exchange whose answer is not read to its end, dropping the connection.
    void cutOff(const QString& why);
    // (Re)starts the answer deadline while the request is still leaving.
    void armDeadline();
    void dropSocket();
    QByteArray trustKey() const;

    HttpPostRequest mRequest;
    std::function<void()> mProgress;
    Done mDone;
    bool mBusy = false;

    QTcpSocket* mSocket = nullptr;
    QByteArray mSocketKey;
    qsizetype mBodySent = 0;
    // The request's last byte has left; the answer deadline runs from then on.
    bool mAllSent = false;
    std::unique_ptr<HttpAnswerReader> mAnswer;
    QTimer mDeadline;
};

HttpPoster::Connection::Connection() {
    mDeadline.setSingleShot(true);
    connect(&mDeadline, &QTimer::timeout, this, [this] {
        if (mBusy)
            cutOff(QStringLiteral("Timed out: no whole answer within %1 ms of the post leaving.")
                       .arg(mRequest.AnswerDeadlineMs));
    });
}

QByteArray HttpPoster::Connection::trustKey() const {
    const QUrl& url = mRequest.Url;
    QByteArray key = url.scheme().toLower().toLatin1() + "://" + hostField(url) + ':' +
                     QByteArray::number(url.port(defaultPort(url)));
    if (isSecure(url))
        key += ' ' + mRequest.Trust.Key();
    return key;
}

bool HttpPoster::Connection::usable() const {
    if (mSocket->state() != QAbstractSocket::ConnectedState || mSocket->bytesAvailable() > 0)
        return false;
    // The peer's end (or stray bytes) may have come without the event loop having seen it yet:
    // asked of the socket itself, so that a request is not written into a connection already
    // closed, where whether the peer took any of it could never be told.
    const qintptr descriptor = mSocket->socketDescriptor();
    if (descriptor < 0)
        return false;
    char byte = 0;
    const ssize_t peeked = ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void HttpPoster::Connection::Start(HttpPostRequest request, std::function<void()> progress, Done done) {
    mRequest = std::move(request);
    mProgress = std::move(progress);
    mDone = std::move(done);
    mBusy = true;
    const QByteArray key = trustKey();
    if (mSocket && (mSocketKey != key || !usable()))
        dropSocket();
    if (mSocket) {
        sendRequest();
    } else {
        mSocketKey = key;
        connectNew();
    }
}

void HttpPoster::Connection::Abort() {
    mDeadline.stop();
    mBusy = false;
    mDone = nullptr;
    mProgress = nullptr;
    mAnswer.reset();
    dropSocket();
}

void HttpPoster::Connection::dropSocket() {
    if (!mSocket)
        return;
    QTcpSocket* socket = mSocket;
    mSocket = nullptr;
    socket->disconnect(this);
    socket->abort();
    // Possibly inside one of its own signals.
    socket->deleteLater();
}

void HttpPoster::Connection::connectNew() {
    mDeadline.stop();
    const QUrl& url = mRequest.Url;
    const bool secure = isSecure(url);
    QTcpSocket* socket = secure ? new QSslSocket(this) : new QTcpSocket(this);
    mSocket = socket;
    // The head and a small body leave at once rather than waiting for an acknowledgement.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadable);
    connect(socket, &QTcpSocket::bytesWritten, this, &Connection::onWritten);
    connect(socket, &QTcpSocket::disconnected, this, [this] { onFailed(QString()); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
        onFailed(error == QAbstractSocket::RemoteHostClosedError ? QString() : socket->errorString());
    });
    const QString host = url.host();
    const quint16 port = quint16(url.port(defaultPort(url)));
    if (!secure) {
        connect(socket, &QTcpSocket::connected, this, &Connection::sendRequest);
        socket->connectToHost(host, port);
        return;
    }
    auto* tls = static_cast<QSslSocket*>(socket);
    tls->setSslConfiguration(QSslConfiguration::defaultConfiguration());
    mRequest.Trust.Apply(*tls, url);
    connect(tls, &QSslSocket::encryptedBytesWritten, this, &Connection::onWritten);
    connect(tls, &QSslSocket::encrypted, this, &Connection::sendRequest);
    tls->connectToHostEncrypted(host, port);
}

void HttpPoster::Connection::sendRequest() {
    if (!mBusy || !mSocket)
        return;
    mAnswer = std::make_unique<HttpAnswerReader>();
    mBodySent = 0;
    mAllSent = false;
    QByteArray head = requestHead(mRequest);
    if (mRequest.Body.size() <= SmallBody) {
        head += mRequest.Body;
        mBodySent = mRequest.Body.size();
        mSocket->write(head);
    } else {
        mSocket->write(head);
        if (!isSecure(mRequest.Url)) {
            // Shared with the socket's buffer, not copied.
            mSocket->write(mRequest.Body);
            mBodySent = mRequest.Body.size();
        } else {
            feedBody();
        }
    }
    mSocket->flush();
    armDeadline();
    if (mProgress)
        mProgress();
}

void HttpPoster::Connection::armDeadline() {
    // Counted from the request's last byte leaving, so that a large body still moving is not
    // cut off; an answer's bytes do not push it back.
    if (!mBusy || !mSocket || !mAnswer || mRequest.AnswerDeadlineMs <= 0 || mAllSent)
        return;
    mAllSent = mBodySent == mRequest.Body.size() && unsent() == 0;
    mDeadline.start(mRequest.AnswerDeadlineMs);
}

void HttpPoster::Connection::onWritten() {
    if (mProgress)
        mProgress();
    feedBody();
    armDeadline();
}

qint64 HttpPoster::Connection::unsent() const {
    const auto* tls = qobject_cast<const QSslSocket*>(mSocket);
    return mSocket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

void HttpPoster::Connection::feedBody() {
    if (!mBusy || !mSocket || !mAnswer || mBodySent >= mRequest.Body.size() || unsent() >= TlsPiece)
        return;
    const qsizetype count = std::min(TlsPiece, mRequest.Body.size() - mBodySent);
    mSocket->write(mRequest.Body.constData() + mBodySent, count);
    mBodySent += count;
}

void HttpPoster::Connection::onReadable() {
    if (!mSocket)
        return;
    const QByteArray data = mSocket->readAll();
    if (!mBusy || !mAnswer) {
        // Nothing was asked: a connection that talks out of turn is not kept.
        dropSocket();
        return;
    }
    if (mProgress)
        mProgress();
    switch (mAnswer->Take(data.constData(), std::size_t(data.size()))) {
    case HttpAnswerReader::Feed::More:
        return;
    case HttpAnswerReader::Feed::Malformed:
        finish({0, QStringLiteral("The answer is not valid HTTP.")}, false);
        return;
    case HttpAnswerReader::Feed::TooLarge:
        cutOff(QStringLiteral("The answer passed %1 KiB of head or %2 KiB of body.")
                   .arg(AnswerHeadLimit >> 10)
                   .arg(AnswerBodyLimit >> 10));
        return;
    case HttpAnswerReader::Feed::Complete: {
        // An answer that came before the whole body had left leaves the connection unusable.
        const bool sent = mBodySent == mRequest.Body.size() && unsent() == 0;
        finish({mAnswer->Status(), QString()}, mAnswer->Keep() && sent);
        return;
    }
    }
}

void HttpPoster::Connection::onFailed(const QString& error) {
    if (!mBusy) {
        // A kept connection that the peer closed while idle.
        dropSocket();
        return;
    }
    // Whatever came with the end is read first.
    if (mSocket && mSocket->bytesAvailable() > 0) {
        onReadable();
        if (!mBusy)
            return;
    }
    if (mAnswer && error.isEmpty() && mAnswer->CompleteAtClose()) {
        finish({mAnswer->Status(), QString()}, false);
        return;
    }
    // Not sent again, not even on a kept connection that the peer closed as the request went
    // out: it may have read some of it, or all of it and acted on it.
    finish({0, error.isEmpty() ? QStringLiteral("The connection was closed before the whole answer came.")
                               : error},
           false);
}

void HttpPoster::Connection::cutOff(const QString& why) {
    const int status = mAnswer ? mAnswer->Status() : 0;
    if (status / 100 == 2)
        finish({status, QString()}, false);
    else
        finish({status, why}, false);
}

void HttpPoster::Connection::finish(HttpPostResult result, bool keep) {
    mDeadline.stop();
    mBusy = false;
    mAnswer.reset();
    mProgress = nullptr;
    mRequest.Body = QByteArray();
    if (!keep)
        dropSocket();
    const Done done = std::move(mDone);
    mDone = nullptr;
    if (done)
        done(std::move(result));
}

HttpPoster::HttpPoster(QObject* parent) : QObject(parent), mConnection(std::make_unique<Connection>()) {}

HttpPoster::~HttpPoster() = default;

void HttpPoster::Start(HttpPostRequest request, std::function<void()> progress, Done done) {
    mConnection->Start(std::move(request), std::move(progress), std::move(done));
}

void HttpPoster::Abort() {
    mConnection->Abort();
}

} // namespace TessavinBundle
