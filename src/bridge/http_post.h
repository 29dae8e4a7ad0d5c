#pragma once
// One HTTP/1.1 POST at a time over a kept-alive connection, plain or TLS, written straight to
// the socket. The network access manager hands a body to its own network thread in pieces of
// 16 KiB, a round trip between two threads for each: a few hundred microseconds on every
// message and most of a second on a hundred megabytes. Here the head and the body go to the
// socket from the thread that owns it, as one write each.

#include <functional>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QTimer>
#include <QUrl>

class QTcpSocket;

namespace TessavinBundle {

struct HttpPostRequest {
    QUrl Url;
    // After Host, in this order; Content-Type, Content-Length and Connection follow them.
    QList<std::pair<QByteArray, QByteArray>> Headers;
    QByteArray ContentType;
    QByteArray Body;
    // TLS only: with VerifyPeer false no certificate check is made; a peer showing exactly
    // Pinned is trusted besides the certificates the system trusts.
    bool VerifyPeer = true;
    QSslCertificate Pinned;
    // The whole answer must have come within this long of the request's last byte leaving
    // (bytes of the answer do not extend it); past it the connection is dropped. Zero: none.
    int AnswerDeadlineMs = 0;
};

struct HttpPostResult {
    // The answer's status, 0 when none came.
    int Status = 0;
    // Why the exchange failed; empty when an answer came, whatever its status. An answer cut
    // off (too long in coming, or too large) after a 2xx status line counts as come: the child
    // took the post, and its answer's body is skipped anyway.
    QString Error;
};

// An answer's heads (interim ones and trailers included) may hold this much in all, its body
// (chunk framing included) this much; past either the connection is dropped. The body is
// skipped, so nothing larger is ever needed, and a peer cannot keep one exchange going forever.
inline constexpr qsizetype AnswerHeadLimit = qsizetype(64) << 10;
inline constexpr qsizetype AnswerBodyLimit = qsizetype(1) << 20;

class HttpPoster : public QObject {
public:
    using Done = std::function<void(HttpPostResult)>;

    explicit HttpPoster(QObject* parent = nullptr);
    ~HttpPoster() override;

    // Sends request over the kept connection when it goes to the same place with the same
    // trust, or over a new one. progress is called whenever bytes move either way; done once,
    // when the answer has been read whole (its body is skipped) or the exchange failed. A
    // connection that the peer closed while it was kept is tried again once on a new one, as
    // long as no byte of an answer came. One exchange at a time.
    void Start(HttpPostRequest request, std::function<void()> progress, Done done);
    // Ends the exchange in flight, if any, without calling done, and drops the connection.
    void Abort();

private:
    class Answer;

    void connectNew();
    void sendRequest();
    void onWritten();
    void feedBody();
    // Bytes handed to the socket that have not left yet, encrypted ones included.
    qint64 unsent() const;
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
    // Whether the exchange runs on a connection kept from an earlier one, which the peer may
    // have closed meanwhile.
    bool mReused = false;
    qsizetype mBodySent = 0;
    // The request's last byte has left; the answer deadline runs from then on.
    bool mAllSent = false;
    std::unique_ptr<Answer> mAnswer;
    QTimer* mDeadline = nullptr;
};

} // namespace TessavinBundle
