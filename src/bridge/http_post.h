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
#include <QString>
#include <QUrl>

#include "bridge/child_trust.h"

namespace TessavinBundle {

struct HttpPostRequest {
    QUrl Url;
    // After Host, in this order; Content-Type, Content-Length and Connection follow them.
    QList<std::pair<QByteArray, QByteArray>> Headers;
    QByteArray ContentType;
    QByteArray Body;
    // TLS only: with VerifyPeer false no certificate check is made; otherwise the system's rules
    // decide, and Trust lets the child through with the certificate it showed at start-up.
    bool VerifyPeer = true;
    ChildTrust Trust;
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

// Reads an answer to a POST as it arrives: the head (after any interim 1xx heads), then a body
// by its length, in chunks, or up to the end of the connection, which is skipped. Strict where
// a lenient reading would let the peer and the host disagree on where the answer ends: chunk
// sizes are hex digits only, Content-Length is digits only and agrees with every copy of
// itself, a body is chunked only when "chunked" is the last coding named, and a field name
// is a token right against its colon.
class HttpAnswerReader {
public:
    enum class Feed { More, Complete, Malformed, TooLarge };

    // Takes the next bytes; after anything but More nothing more is taken.
    Feed Take(const char* data, qsizetype size);
    // At the end of the connection: whether what came is a whole answer.
    bool CompleteAtClose() const { return mState == State::Done || mState == State::UntilClose; }
    bool Anything() const { return mAnything; }
    // The final answer's status; 0 until its head has been read.
    int Status() const { return mStatus; }
    // Whether the connection may carry another exchange after this answer.
    bool Keep() const { return mKeep && mState == State::Done; }

private:
    enum class State { Head, Length, ChunkSize, ChunkData, ChunkDataEnd, Trailers, UntilClose, Done };

    bool isHeadState() const { return mState == State::Head || mState == State::Trailers; }
    bool takeLine();
    bool takeStatusLine(const QByteArray& line);
    bool takeField(const QByteArray& line);
    bool endHead();

    State mState = State::Head;
    QByteArray mLine;
    // The head being read: its status line has come.
    bool mInHead = false;
    // What it says so far.
    int mHeadStatus = 0;
    qint64 mLength = -1;
    bool mCodings = false;
    QByteArray mLastCoding;
    bool mClose = false;
    qsizetype mHeadBytes = 0;
    // Over the whole answer, for the limits.
    qsizetype mHeadBytesAll = 0;
    qsizetype mBodyBytes = 0;
    qint64 mLeft = 0;
    int mStatus = 0;
    bool mKeep = false;
    bool mAnything = false;
};

class HttpPoster : public QObject {
public:
    using Done = std::function<void(HttpPostResult)>;

    explicit HttpPoster(QObject* parent = nullptr);
    ~HttpPoster() override;

    // Sends request over the kept connection when it goes to the same place with the same
    // trust, or over a new one. progress is called whenever bytes move either way; done once,
    // when the answer has been read whole (its body is skipped) or the exchange failed. A kept
    // connection is looked at before it is used: one the peer has closed (or that holds bytes
    // nobody asked for) is replaced first. Once any byte of the request has been handed to a
    // connection it is never sent again, whatever happens next: the peer may have taken it. One
    // exchange at a time.
    void Start(HttpPostRequest request, std::function<void()> progress, Done done);
    // Ends the exchange in flight, if any, without calling done, and drops the connection.
    void Abort();

private:
    // The connection and the exchange on it. Nothing of it shows here, so that another way of
    // posting (the benchmarks' libcurl one) can stand in for it behind this interface.
    class Connection;
    std::unique_ptr<Connection> mConnection;
};

} // namespace TessavinBundle
