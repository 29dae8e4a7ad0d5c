#include "bridge/http_post.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/socket.h>

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include "core/hex_digits.h"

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

// Spaces and tabs around a field's value (and nothing else: other bytes are part of it).
QByteArray trimBlanks(const QByteArray& text) {
    qsizetype from = 0, to = text.size();
    while (from < to && (text[from] == ' ' || text[from] == '\t'))
        ++from;
    while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t'))
        --to;
    return text.mid(from, to - from);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }


// A field name's characters: a token, nothing around it.
bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Digits only, at least one, within qint64; -1 otherwise.
qint64 decimalLength(const QByteArray& value) {
    if (value.isEmpty())
        return -1;
    qint64 number = 0;
    for (const char c : value) {
        if (!isDigit(c) || number > (std::numeric_limits<qint64>::max() - (c - '0')) / 10)
            return -1;
        number = number * 10 + (c - '0');
    }
    return number;
}

// "name: value" with a token for a name, right against the colon; false otherwise.
bool splitField(const QByteArray& field, QByteArray& name, QByteArray& value) {
    const qsizetype colon = field.indexOf(':');
    if (colon <= 0)
        return false;
    for (qsizetype i = 0; i < colon; ++i)
        if (!isTokenChar(field[i]))
            return false;
    name = field.left(colon).toLower();
    value = trimBlanks(field.mid(colon + 1));
    return true;
}

} // namespace

HttpAnswerReader::Feed HttpAnswerReader::Take(const char* data, qsizetype size) {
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

// One whole line in mLine, its line feed included.
bool HttpAnswerReader::takeLine() {
    QByteArray line = mLine;
    mLine.clear();
    line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    // A carriage return anywhere else is not a line's end to one reader and is to another.
    if (line.contains('\r'))
        return false;
    switch (mState) {
    case State::Head:
        // Each line is judged as it comes, so that a peer that does not speak HTTP is found out
        // at its first line rather than when (if ever) its head ends.
        if (line.isEmpty()) {
            if (!mInHead)
                return true; // a stray line break before a head
            return endHead();
        }
        mHeadBytes += line.size();
        if (mHeadBytes > HeadLimit)
            return false;
        if (!mInHead) {
            mInHead = true;
            return takeStatusLine(line);
        }
        return takeField(line);
    case State::ChunkSize: {
        // 1*HEXDIG, then blanks and an extension or nothing: "+5", " 5", "0x5" and "-1" are not
        // sizes, whatever a number parser makes of them.
        qint64 size = 0;
        qsizetype i = 0;
        for (; i < line.size() && HexDigitValue(line[i]) >= 0; ++i) {
            if (size > (std::numeric_limits<qint64>::max() >> 4))
                return false;
            size = size * 16 + HexDigitValue(line[i]);
        }
        if (i == 0)
            return false;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i < line.size() && line[i] != ';')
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
    case State::Trailers: {
        if (line.isEmpty()) {
            mState = State::Done;
            return true;
        }
        QByteArray name, value;
        return splitField(line, name, value);
    }
    default:
        return false;
    }
}

bool HttpAnswerReader::takeStatusLine(const QByteArray& line) {
    // "HTTP/1.1 200 OK", the reason optional.
    if (!line.startsWith("HTTP/1.") || line.size() < 12 || !isDigit(line[7]) || line[8] != ' ' || !isDigit(line[9]) ||
        !isDigit(line[10]) || !isDigit(line[11]) || (line.size() > 12 && line[12] != ' '))
        return false;
    mHeadStatus = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    mLength = -1;
    mCodings = false;
    mLastCoding.clear();
    mClose = line[7] == '0';
    return mHeadStatus >= 100;
}

bool HttpAnswerReader::takeField(const QByteArray& line) {
    QByteArray name, value;
    if (!splitField(line, name, value))
        return false;
    if (name == "content-length") {
        const qint64 given = decimalLength(value);
        if (given < 0 || (mLength >= 0 && given != mLength))
            return false;
        mLength = given;
    } else if (name == "transfer-encoding") {
        // The codings of every such field, in order: the body is chunked when the last one is
        // "chunked" (a name that merely ends so, like "xchunked", is another coding).
        mCodings = true;
        for (const QByteArray& item : value.split(',')) {
            const QByteArray coding = trimBlanks(item);
            if (!coding.isEmpty())
                mLastCoding = coding;
        }
    } else if (name == "connection") {
        if (listHas(value, "close"))
            mClose = true;
        else if (listHas(value, "keep-alive"))
            mClose = false;
    }
    return true;
}

bool HttpAnswerReader::endHead() {
    const int status = mHeadStatus;
    mInHead = false;
    mHeadBytes = 0;
    if (status / 100 == 1 && status != 101)
        return true; // an interim answer; the real one follows
    mStatus = status;
    mKeep = !mClose;
    const bool chunked = mLastCoding.compare("chunked", Qt::CaseInsensitive) == 0;
    if (status == 204 || status == 304 || status == 101) {
        mKeep = mKeep && status != 101;
        mState = State::Done;
    } else if (chunked) {
        mState = State::ChunkSize;
    } else if (mCodings) {
        // Codings without chunked last: the body ends with the connection, whatever a length says.
        mKeep = false;
        mState = State::UntilClose;
    } else if (mLength >= 0) {
        mLeft = mLength;
        mState = mLength == 0 ? State::Done : State::Length;
    } else {
        mKeep = false;
        mState = State::UntilClose;
    }
    return true;
}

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
        key += mRequest.VerifyPeer ? ' ' + mRequest.Trust.Key() : QByteArray(" unchecked");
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
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (!mRequest.VerifyPeer)
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls->setSslConfiguration(configuration);
    if (mRequest.VerifyPeer)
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
    switch (mAnswer->Take(data.constData(), data.size())) {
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
    finish({0, error.isEmpty() ? QStringLiteral("The connection was closed before the whole answer came.") : error},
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

void HttpPoster::Abort() { mConnection->Abort(); }

} // namespace TessavinBundle
