#pragma once
// Messages to the child application: HTTP POSTs made one after another on a thread of their
// own, so they reach the child in the order they were handed in and the caller never waits.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include "core/json.h"

namespace TessavinBundle {

// A post that names no time-out of its own gets this long without progress.
inline constexpr std::chrono::milliseconds DefaultPostTimeout{5000};
// The whole answer must have come this long after a post's last byte left. A child answers at
// once (its answer is a status and nothing it needs to work out); without a bound, one that
// keeps a trickle of bytes coming holds back every later message for as long as it likes.
inline constexpr std::chrono::milliseconds DefaultAnswerDeadline{10000};
// Bodies waiting in the queue may hold this much in all. Far above what a working child leaves
// waiting (a few large files at most); reached only when it has stopped reading its messages,
// where memory would otherwise grow with every message the page sends.
inline constexpr qsizetype DefaultQueueLimit = qsizetype(256) << 20;

struct PostOutcome {
    // The HTTP status, 0 when no answer came.
    int Status = 0;
    // Why the exchange failed: empty on success and for an answer with an error status.
    QString Error;
};

struct OutboundPost {
    QUrl Url;
    // Sent in this order, e.g. "User-Agent", then "Bundle-Auth". A name or value containing a
    // line break or NUL is refused, so no value can add headers of its own.
    QList<std::pair<QByteArray, QByteArray>> Headers;
    // Headers made only when the post leaves (a token that must be fresh however long the post
    // waited in the queue). Called on the sender's thread. Each one fills the first entry of
    // Headers with its name (any case), a placeholder that keeps its place in the order the
    // child has always seen; one without a placeholder goes after Headers.
    std::function<QList<std::pair<QByteArray, QByteArray>>()> LateHeaders;
    QByteArray Body;
    QByteArray ContentType = "application/json";
    // TLS: certificates are validated as the network stack does by default; a peer at a loopback
    // address showing exactly Pinned is trusted as well (the child's own self-signed
    // certificate, see ChildTrust).
    QSslCertificate Pinned;
    // The exchange is abandoned after this long without progress (no byte sent or received),
    // which bounds a hung peer without cutting off a large body that is still moving. Progress
    // is counted as the network stack hands bytes to the socket, a few megabytes (the socket
    // buffers) ahead of what the peer has read, so the peer must take in that much within the
    // time-out. Zero or less means DefaultPostTimeout; more than a day counts as a day.
    std::chrono::milliseconds Timeout = DefaultPostTimeout;
    // See DefaultAnswerDeadline; past it the connection is dropped and the next post goes out
    // on a new one. Zero or less means the default; more than a day counts as a day.
    std::chrono::milliseconds AnswerDeadline = DefaultAnswerDeadline;
    // Told how the exchange ended, once: on the sender's thread, or on the thread that destroys
    // the sender for a post it drops unsent. Never when Post refuses the post. The sender does
    // not wait for it, so it must not block.
    std::function<void(const PostOutcome&)> Ended;
};

// The compact JSON text {"name":...,"data":...}, keys in that order, data embedded as a nested
// value. Raises nlohmann::json's type_error when a text in data is not valid UTF-8.
QByteArray MessageBody(const QString& name, const Json& data);
// The same with data written by writeData, which appends it to the body as JSON text (valid,
// compact): a large answer is written straight into the body, with no copy beside it.
using MessageDataWriter = std::function<void(QByteArray& body)>;
QByteArray MessageBodyWith(const QString& name, const MessageDataWriter& writeData);

class MessageSender {
public:
    static constexpr std::chrono::milliseconds DefaultTimeout = DefaultPostTimeout;

    // queueLimit: see DefaultQueueLimit.
    explicit MessageSender(qsizetype queueLimit = DefaultQueueLimit);
    // Aborts the exchange in flight and drops the queued ones, within moments; each is told it
    // ended unsent (OutboundPost::Ended).
    ~MessageSender();
    MessageSender(const MessageSender&) = delete;
    MessageSender& operator=(const MessageSender&) = delete;

    // Queues the post and returns at once; posts leave in the order they were handed in.
    // Network errors, time-outs and error statuses go to the post's Ended; nothing is thrown.
    // Safe from any thread. False, with nothing queued, when its body would take the queue past
    // its limit while other bodies wait (with none waiting any size goes), or when the sender is
    // closing. A small post stands in for a refused one: with reserve it may go QueueReserve
    // past the limit, so that the stand-in is not refused in turn.
    bool Post(OutboundPost post, bool reserve = false);
    static constexpr qsizetype QueueReserve = qsizetype(1) << 20;

private:
    struct Exchange;
    struct Shared;
    class Worker;
    class Thread;

    static void enqueue(Shared& shared, const std::shared_ptr<Exchange>& exchange);
    // Whether the exchange's body fits in the queue beside what waits there; lock held.
    static bool fits(const Shared& shared, const Exchange& exchange, qsizetype allowance);

    std::shared_ptr<Shared> mShared;
    std::unique_ptr<Thread> mThread;
};

} // namespace TessavinBundle
