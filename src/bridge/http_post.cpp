#include "bridge/http_post.h"

#include <algorithm>
#include <cstring>

#include <QCryptographicHash>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

namespace TessavinBundle {

namespace {

// A TLS body is handed to the socket in pieces of this size, so that its encrypted copy never
// holds more than a piece or two of it at once.
constexpr qsizetype TlsPiece = qsizetype(4) << 20;
// A body this small goes out in one write with the head.
constexpr qsizetype SmallBody = qsizetype(64) << 10;
// A single line of an answer longer than this is taken for a peer that does not speak HTTP.
constexpr qsizetype HeadLimit = AnswerHeadLimit;

bool isSecure(const QUrl& url) {
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

int defaultPort(const QUrl& url) { return isSecure(url) ? 443 : 80; }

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

// A comma-separated header value holds token, in any case.
bool listHas(const QByteArray& value, const char* token) {
    for (const QByteArray& item : value.split(','))
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

// Reads an answer as it arrives: the head (after any interim 1xx heads), then a body by its
// length, in chunks, or up to the end of the connection, which is skipped.
class HttpPoster::Answer {
public:
    enum class Feed { More, Complete, Malformed, TooLarge };

    Feed Take(const char* data, qsizetype size) {
        mAnything = mAnything || size > 0;
        while (size > 0) {
            if (mState == State::Length || mState == State::ChunkData || mState == State::UntilClose) {
                const qsizetype count = mState == State::UntilClose ? size : qsizetype(std::min<qint64>(mLeft, size));
                data += count;
                size -= count;
                mBodyBytes += count;
                if (mBodyBytes > AnswerBodyLimit)
                    return Feed::TooLarge;
                if (mState == State::UntilClose)
                    continue;
                mLeft -= count;
                if (mLeft == 0)
                    mState = mState == State::Length ? State::Done : State::ChunkDataEnd;
                continue;
            }
            if (mState == State::Done) {
                // More than the answer: not a connection to keep.
                mKeep = false;
                return Feed::Complete;
            }
            // Line-based states: gather up to a line's end.
            const char* end = static_cast<const char*>(std::memchr(data, '\n', size_t(size)));
            const qsizetype count = end ? qsizetype(end - data) + 1 : size;
            mLine.append(data, count);
            data += count;
            size -= count;
            // Heads, interim ones and trailers count as head; chunk framing as body.
            qsizetype& spent = isHeadState() ? mHeadBytesAll : mBodyBytes;
            spent += count;
            if (mHeadBytesAll > AnswerHeadLimit || mBodyBytes > AnswerBodyLimit)
                return Feed::TooLarge;
            if (!end) {
                if (mLine.size() > HeadLimit)
                    return Feed::Malformed;
                continue;
            }
            if (!takeLine())
                return Feed::Malformed;
        }
        return mState == State::Done ? Feed::Complete : Feed::More;
    }

    // At the end of the connection: whether what came is a whole answer.
    bool CompleteAtClose() const { return mState == State::Done || mState == State::UntilClose; }
    bool Anything() const { return mAnything; }
    int Status() const { return mStatus; }
    bool Keep() const { return mKeep && mState == State::Done; }

private:
    enum class State { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailers, UntilClose, Done };

    bool isHeadState() const { return mState == State::Head || mState == State::Trailers; }

    // One whole line in mLine, its line feed included.
    bool takeLine() {
        QByteArray line = mLine;
        mLine.clear();
        line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        switch (mState) {
        case State::Head:
            if (mHead.isEmpty() && line.isEmpty() && mStatus == 0)
                return true; // a stray line break before a head
            if (!line.isEmpty()) {
                mHeadBytes += line.size();
                mHead.append(line);
                return mHeadBytes <= HeadLimit;
            }
            return endHead();
        case State::ChunkSize: {
            bool ok = false;
            const qsizetype extension = line.indexOf(';');
            const qint64 size =
                (extension < 0 ? line : line.left(extension)).trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0)
                return false;
            mLeft = size;
            mState = size == 0 ? State::Trailers : State::ChunkData;
            return true;
        }
        case State::ChunkDataEnd:
            if (!line.isEmpty())
                return false;
            mState = State::ChunkSize;
            return true;
        case State::Trailers:
            if (line.isEmpty())
                mState = State::Done;
            return true;
        default:
            return false;
        }
    }

    bool endHead() {
        const QByteArray statusLine = mHead.value(0);
        // "HTTP/1.1 200 OK"
        if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
            return false;
        bool ok = false;
        const int status = statusLine.mid(9, 3).toInt(&ok);
        if (!ok || status < 100 || status > 999 || (statusLine.size() > 12 && statusLine[12] != ' '))
            return false;
        const bool oldVersion = statusLine[7] == '0';
        qint64 length = -1;
        bool chunked = false;
        bool close = oldVersion;
        for (qsizetype i = 1; i < mHead.size(); ++i) {
            const QByteArray& field = mHead[i];
            const qsizetype colon = field.indexOf(':');
            if (colon <= 0)
                return false;
            const QByteArray name = field.left(colon).trimmed().toLower();
            const QByteArray value = field.mid(colon + 1).trimmed();
            if (name == "content-length") {
                const qint64 given = value.toLongLong(&ok);
                if (!ok || given < 0 || (length >= 0 && given != length))
                    return false;
                length = given;
            } else if (name == "transfer-encoding") {
                chunked = value.toLower().endsWith("chunked");
            } else if (name == "connection") {
                if (listHas(value, "close"))
                    close = true;
                else if (listHas(value, "keep-alive"))
                    close = false;
            }
        }
        mHead.clear();
        mHeadBytes = 0;
        if (status / 100 == 1 && status != 101)
            return true; // an interim answer; the real one follows
        mStatus = status;
        mKeep = !close;
        if (status == 204 || status == 304 || status == 101) {
            mKeep = mKeep && status != 101;
            mState = State::Done;
        } else if (chunked) {
            mState = State::ChunkSize;
        } else if (length >= 0) {
            mLeft = length;
            mState = length == 0 ? State::Done : State::Length;
        } else {
            mKeep = false;
            mState = State::UntilClose;
        }
        return true;
    }

    State mState = State::Head;
    QByteArray mLine;
    QList<QByteArray> mHead;
    qsizetype mHeadBytes = 0;
    // Over the whole answer, for the limits.
    qsizetype mHeadBytesAll = 0;
    qsizetype mBodyBytes = 0;
    qint64 mLeft = 0;
    int mStatus = 0;
    bool mKeep = false;
    bool mAnything = false;
};

HttpPoster::HttpPoster(QObject* parent) : QObject(parent), mDeadline(new QTimer(this)) {
    mDeadline->setSingleShot(true);
    connect(mDeadline, &QTimer::timeout, this, [this] {
        if (mBusy)
            cutOff(QStringLiteral("Timed out: no whole answer within %1 ms of the post leaving.")
                       .arg(mRequest.AnswerDeadlineMs));
    });
}

HttpPoster::~HttpPoster() { dropSocket(); }

QByteArray HttpPoster::trustKey() const {
    const QUrl& url = mRequest.Url;
    QByteArray key = url.scheme().toLower().toLatin1() + "://" + hostField(url) + ':' +
                     QByteArray::number(url.port(defaultPort(url)));
    if (isSecure(url))
        key += !mRequest.VerifyPeer     ? QByteArray(" unchecked")
               : mRequest.Pinned.isNull() ? QByteArray(" checked")
                                          : " pinned:" + mRequest.Pinned.digest(QCryptographicHash::Sha256).toHex();
    return key;
}

void HttpPoster::Start(HttpPostRequest request, std::function<void()> progress, Done done) {
    mRequest = std::move(request);
    mProgress = std::move(progress);
    mDone = std::move(done);
    mBusy = true;
    const QByteArray key = trustKey();
    // A kept connection is used again only while it stands open and idle: one the peer closed,
    // or that holds bytes nobody asked for, is replaced.
    if (mSocket && (mSocketKey != key || mSocket->state() != QAbstractSocket::ConnectedState ||
                    mSocket->bytesAvailable() > 0))
        dropSocket();
    if (mSocket) {
        mReused = true;
        sendRequest();
    } else {
        mSocketKey = key;
        connectNew();
    }
}

void HttpPoster::Abort() {
    mDeadline->stop();
    mBusy = false;
    mDone = nullptr;
    mProgress = nullptr;
    mAnswer.reset();
    dropSocket();
}

void HttpPoster::dropSocket() {
    if (!mSocket)
        return;
    QTcpSocket* socket = mSocket;
    mSocket = nullptr;
    socket->disconnect(this);
    socket->abort();
    // Possibly inside one of its own signals.
    socket->deleteLater();
}

void HttpPoster::connectNew() {
    mDeadline->stop();
    mReused = false;
    const QUrl& url = mRequest.Url;
    const bool secure = isSecure(url);
    QTcpSocket* socket = secure ? new QSslSocket(this) : new QTcpSocket(this);
    mSocket = socket;
    // The head and a small body leave at once rather than waiting for an acknowledgement.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this, &HttpPoster::onReadable);
    connect(socket, &QTcpSocket::bytesWritten, this, &HttpPoster::onWritten);
    connect(socket, &QTcpSocket::disconnected, this, [this] { onFailed(QString()); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
        onFailed(error == QAbstractSocket::RemoteHostClosedError ? QString() : socket->errorString());
    });
    const QString host = url.host();
    const quint16 port = quint16(url.port(defaultPort(url)));
    if (!secure) {
        connect(socket, &QTcpSocket::connected, this, &HttpPoster::sendRequest);
        socket->connectToHost(host, port);
        return;
    }
    auto* tls = static_cast<QSslSocket*>(socket);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!mRequest.VerifyPeer)
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls->setSslConfiguration(configuration);
    if (mRequest.VerifyPeer && !mRequest.Pinned.isNull()) {
        connect(tls, &QSslSocket::sslErrors, this, [tls, pinned = mRequest.Pinned](const QList<QSslError>&) {
            // The handshake has proven that the peer holds the pinned certificate's key.
            if (tls->peerCertificate() == pinned)
                tls->ignoreSslErrors();
        });
    }
    connect(tls, &QSslSocket::encryptedBytesWritten, this, &HttpPoster::onWritten);
    connect(tls, &QSslSocket::encrypted, this, &HttpPoster::sendRequest);
    tls->connectToHostEncrypted(host, port);
}

void HttpPoster::sendRequest() {
    if (!mBusy || !mSocket)
        return;
    mAnswer = std::make_unique<Answer>();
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

void HttpPoster::armDeadline() {
    // Counted from the request's last byte leaving, so that a large body still moving is not
    // cut off; an answer's bytes do not push it back.
    if (!mBusy || !mSocket || !mAnswer || mRequest.AnswerDeadlineMs <= 0 || mAllSent)
        return;
    mAllSent = mBodySent == mRequest.Body.size() && unsent() == 0;
    mDeadline->start(mRequest.AnswerDeadlineMs);
}

void HttpPoster::onWritten() {
    if (mProgress)
        mProgress();
    feedBody();
    armDeadline();
}

qint64 HttpPoster::unsent() const {
    const auto* tls = qobject_cast<const QSslSocket*>(mSocket);
    return mSocket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

void HttpPoster::feedBody() {
    if (!mBusy || !mSocket || !mAnswer || mBodySent >= mRequest.Body.size() || unsent() >= TlsPiece)
        return;
    const qsizetype count = std::min(TlsPiece, mRequest.Body.size() - mBodySent);
    mSocket->write(mRequest.Body.constData() + mBodySent, count);
    mBodySent += count;
}

void HttpPoster::onReadable() {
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
    switch (mAnswer->Take(data.constData(), data.size())) {
    case Answer::Feed::More:
        return;
    case Answer::Feed::Malformed:
        finish({0, QStringLiteral("The answer is not valid HTTP.")}, false);
        return;
    case Answer::Feed::TooLarge:
        cutOff(QStringLiteral("The answer passed %1 KiB of head or %2 KiB of body.")
                   .arg(AnswerHeadLimit >> 10)
                   .arg(AnswerBodyLimit >> 10));
        return;
    case Answer::Feed::Complete: {
        // An answer that came before the whole body had left leaves the connection unusable.
        const bool sent = mBodySent == mRequest.Body.size() && unsent() == 0;
        finish({mAnswer->Status(), QString()}, mAnswer->Keep() && sent);
        return;
    }
    }
}

void HttpPoster::onFailed(const QString& error) {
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
    const bool answered = mAnswer && mAnswer->Anything();
    if (mAnswer && error.isEmpty() && mAnswer->CompleteAtClose()) {
        finish({mAnswer->Status(), QString()}, false);
        return;
    }
    if (mReused && !answered) {
        // The peer ended the kept connection as this exchange began: once more on a new one.
        dropSocket();
        mAnswer.reset();
        connectNew();
        return;
    }
    finish({0, error.isEmpty() ? QStringLiteral("The connection was closed before the whole answer came.") : error},
           false);
}

void HttpPoster::cutOff(const QString& why) {
    const int status = mAnswer ? mAnswer->Status() : 0;
    if (status / 100 == 2)
        finish({status, QString()}, false);
    else
        finish({status, why}, false);
}

void HttpPoster::finish(HttpPostResult result, bool keep) {
    mDeadline->stop();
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

} // namespace TessavinBundle
