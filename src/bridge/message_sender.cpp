#include "bridge/message_sender.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <utility>

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include "bridge/http_post.h"
#include "core/json_text.h"
#include "core/log.h"

namespace TessavinBundle {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A waiting Send gives up only after the sender's thread has shown no sign of life (no exchange
// started, progressed or ended) for this many times the longest time-out ahead of it, plus the
// slack. The thread's own no-progress timer ends every exchange long before that; this is only
// the backstop for a network stack that never reports back, so that no caller waits forever.
constexpr int BackstopFactor = 3;
constexpr auto BackstopSlack = 2s;
// The destructor gives the thread this long to abort and wind down before leaving it behind.
constexpr auto ShutdownLimit = 10s;

// At most a day: keeps the timer's int milliseconds and the backstop's arithmetic in range.
constexpr auto LongestTimeout = std::chrono::milliseconds(24h);

std::chrono::milliseconds effectiveTimeout(std::chrono::milliseconds timeout) {
    return timeout > 0ms ? std::min(timeout, LongestTimeout) : DefaultPostTimeout;
}

std::chrono::milliseconds effectiveDeadline(std::chrono::milliseconds deadline) {
    return deadline > 0ms ? std::min(deadline, LongestTimeout) : DefaultAnswerDeadline;
}

bool hasLineBreakOrNul(const QByteArray& text) {
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

QString closedError() {
    return QStringLiteral("The message sender was closed before the post was delivered.");
}

// A stream buffer that appends to a QByteArray, so that JSON text is written straight into a
// message's body (through the library's stream output) without a copy of it beside the body.
class ByteArrayBuffer : public std::streambuf {
public:
    explicit ByteArrayBuffer(QByteArray& out) : mOut(out) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        makeRoom(1);
        mOut.append(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        makeRoom(qsizetype(count));
        mOut.append(text, qsizetype(count));
        return count;
    }

private:
    // Doubles the capacity itself: growing by append alone copies a large array into a new
    // block, which holds the text twice for a moment; a reserve extends it in place.
    void makeRoom(qsizetype count) {
        const qsizetype needed = mOut.size() + count;
        if (needed > mOut.capacity())
            mOut.reserve(std::max<qsizetype>({needed, 2 * mOut.capacity(), 256}));
    }

    QByteArray& mOut;
};

// Compact, as dump() without an indent writes it (a stream of width 0); invalid UTF-8 throws
// type_error. A body that cannot grow raises its error too, not just a failed stream.
void appendJson(QByteArray& body, const Json& value) {
    ByteArrayBuffer buffer(body);
    std::ostream out(&buffer);
    out.exceptions(std::ios::badbit);
    out << value;
}

// A large ASCII text (a file's Base64 content) is escaped in one simple pass; nlohmann's
// serializer decodes it as UTF-8 byte by byte. Anything else, whose UTF-8 must be checked,
// goes through the serializer.
void appendValue(QByteArray& body, const Json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (std::all_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            // Room for a line break's escape every 32 characters, reserved at once: growing a
            // body of a hundred megabytes step by step would move it.
            body.reserve(body.size() + qsizetype(text.size() + text.size() / 32 + 2));
            AppendJsonString(body, text);
            return;
        }
    }
    appendJson(body, value);
}

// data's own members one by one, so that a large text among them takes the quick way.
void appendData(QByteArray& body, const Json& data) {
    if (!data.is_object()) {
        appendValue(body, data);
        return;
    }
    body.append('{');
    bool first = true;
    for (const auto& [key, value] : data.items()) {
        if (!std::exchange(first, false))
            body.append(',');
        appendJson(body, Json(key));
        body.append(':');
        appendValue(body, value);
    }
    body.append('}');
}

} // namespace

QByteArray MessageBody(const QString& name, const Json& data) {
    // The same text as dumping the object {"name": name, "data": data}, written piece by piece:
    // data may be a file's whole content, and neither a copy of it inside a message object nor
    // the dumped text beside the body is needed.
    QByteArray body;
    body.append(R"({"name":)");
    appendJson(body, Json(name.toStdString()));
    body.append(R"(,"data":)");
    appendData(body, data);
    body.append('}');
    return body;
}

QByteArray MessageBodyWith(const QString& name, const MessageDataWriter& writeData) {
    QByteArray body;
    body.append(R"({"name":)");
    appendJson(body, Json(name.toStdString()));
    body.append(R"(,"data":)");
    writeData(body);
    body.append('}');
    return body;
}

struct MessageSender::Exchange {
    OutboundPost Post;
    // Guarded by Shared::Lock.
    bool Done = false;
    PostOutcome Outcome;
};

struct MessageSender::Shared {
    std::mutex Lock;
    // Signalled when an exchange ends, the worker appears, or the sender closes.
    std::condition_variable Changed;
    std::deque<std::shared_ptr<Exchange>> Queue;
    // The bodies in Queue, in bytes, and the most they may hold.
    qsizetype QueuedBytes = 0;
    qsizetype QueueLimit = DefaultQueueLimit;
    // The time-out of the exchange in flight, zero when none.
    std::chrono::milliseconds CurrentTimeout{0};
    // Bumped by the thread whenever an exchange starts, moves or ends.
    quint64 Activity = 0;
    bool Closing = false;
    // Set while the thread's event loop runs.
    Worker* TheWorker = nullptr;
};

// Lives on the sender's thread and runs one exchange at a time.
class MessageSender::Worker : public QObject {
public:
    explicit Worker(Shared& shared) : mShared(shared) {
        mStall.setSingleShot(true);
        connect(&mStall, &QTimer::timeout, this, &Worker::onStalled);
    }

    ~Worker() override {
        mPoster.Abort();
        if (mCurrent)
            complete(PostOutcome{0, closedError()});
    }

    // Starts the next queued exchange unless one is in flight.
    void Pump() {
        while (!mCurrent && takeNext())
            start();
    }

private:
    bool takeNext() {
        std::lock_guard lock(mShared.Lock);
        if (mShared.Closing || mShared.Queue.empty())
            return false;
        mCurrent = std::move(mShared.Queue.front());
        mShared.Queue.pop_front();
        mShared.QueuedBytes -= mCurrent->Post.Body.size();
        mShared.CurrentTimeout = effectiveTimeout(mCurrent->Post.Timeout);
        ++mShared.Activity;
        return true;
    }

    void start() {
        const OutboundPost& post = mCurrent->Post;
        QList<std::pair<QByteArray, QByteArray>> headers = post.Headers;
        if (post.LateHeaders) {
            for (auto& [name, value] : post.LateHeaders()) {
                const auto slot = std::find_if(headers.begin(), headers.end(), [&name](const auto& header) {
                    return header.first.compare(name, Qt::CaseInsensitive) == 0;
                });
                if (slot != headers.end())
                    slot->second = std::move(value);
                else
                    headers.emplace_back(std::move(name), std::move(value));
            }
        }
        for (const auto& [name, value] : headers) {
            // A line break would let a value add headers (or a body) of its own.
            if (name.isEmpty() || name.contains(':') || hasLineBreakOrNul(name) || hasLineBreakOrNul(value)) {
                complete(PostOutcome{0, QStringLiteral("The header \"%1\" cannot be sent: its name or value "
                                                       "is malformed.")
                                            .arg(QString::fromLatin1(name.left(64)))});
                return;
            }
        }
        HttpPostRequest request;
        request.Url = post.Url;
        request.Headers = std::move(headers);
        request.ContentType = post.ContentType;
        request.Body = post.Body;
        request.VerifyPeer = post.VerifyPeer;
        request.Trust = ChildTrust(post.Pinned);
        request.AnswerDeadlineMs = int(effectiveDeadline(post.AnswerDeadline).count());
        mPosting.start();
        mPoster.Start(
            std::move(request), [this] { onProgress(); },
            [this, path = post.Url.path()](HttpPostResult result) { onFinished(path, std::move(result)); });
        // Restarted by every sign of progress: it covers the connection attempt as well, and a
        // time-out is told apart from other failures.
        mStall.start(effectiveTimeout(post.Timeout));
    }

    void onProgress() {
        if (!mCurrent)
            return;
        mStall.start();
        std::lock_guard lock(mShared.Lock);
        ++mShared.Activity;
    }

    void onStalled() {
        if (!mCurrent)
            return;
        mPoster.Abort();
        onFinished(mCurrent->Post.Url.path(),
                   HttpPostResult{0, QStringLiteral("Timed out: nothing moved for %1 ms.")
                                         .arg(effectiveTimeout(mCurrent->Post.Timeout).count())});
    }

    void onFinished(const QString& path, HttpPostResult result) {
        mStall.stop();
        PostOutcome outcome{result.Status, std::move(result.Error)};
        if (!outcome.Error.isEmpty())
            qCDebug(logBridge).noquote() << "Message to" << path << "failed:" << outcome.Error;
        else if (outcome.Status >= 400)
            qCDebug(logBridge).noquote() << "Message to" << path << "answered with status" << outcome.Status;
        else
            qCDebug(logBridge, "Posted %lld bytes to %s in %lld ms", static_cast<long long>(mCurrent->Post.Body.size()),
                    qPrintable(path), static_cast<long long>(mPosting.elapsed()));
        complete(std::move(outcome));
        // Not from inside the poster's own report: the next exchange starts on a clean stack.
        QMetaObject::invokeMethod(this, [this] { Pump(); }, Qt::QueuedConnection);
    }

    void complete(PostOutcome outcome) {
        const std::shared_ptr<Exchange> exchange = std::move(mCurrent);
        mCurrent.reset();
        {
            std::lock_guard lock(mShared.Lock);
            exchange->Outcome = std::move(outcome);
            exchange->Done = true;
            mShared.CurrentTimeout = 0ms;
            ++mShared.Activity;
        }
        mShared.Changed.notify_all();
    }

    Shared& mShared;
    HttpPoster mPoster;
    std::shared_ptr<Exchange> mCurrent;
    // Restarted by every sign of progress; fires when the exchange has stood still too long.
    QTimer mStall;
    // Since the exchange in flight was handed to the poster; for the debug log.
    QElapsedTimer mPosting;
};

class MessageSender::Thread : public QThread {
public:
    explicit Thread(std::shared_ptr<Shared> shared) : mShared(std::move(shared)) {
        setObjectName(QStringLiteral("MessageSender"));
    }

protected:
    void run() override {
        // Made and destroyed here, so the network objects never cross threads and whatever is
        // in flight when the sender closes is aborted on its own thread.
        Worker worker(*mShared);
        {
            std::lock_guard lock(mShared->Lock);
            mShared->TheWorker = &worker;
        }
        // Posts handed in before the worker existed.
        worker.Pump();
        exec();
        std::lock_guard lock(mShared->Lock);
        mShared->TheWorker = nullptr;
    }

private:
    std::shared_ptr<Shared> mShared;
};

MessageSender::MessageSender(qsizetype queueLimit)
    : mShared(std::make_shared<Shared>()), mThread(std::make_unique<Thread>(mShared)) {
    mShared->QueueLimit = queueLimit;
    mThread->start();
}

MessageSender::~MessageSender() {
    {
        std::lock_guard lock(mShared->Lock);
        mShared->Closing = true;
        for (const auto& exchange : mShared->Queue) {
            exchange->Outcome = PostOutcome{0, closedError()};
            exchange->Done = true;
        }
        mShared->Queue.clear();
        mShared->QueuedBytes = 0;
    }
    mShared->Changed.notify_all();
    mThread->quit();
    if (!mThread->wait(QDeadlineTimer(ShutdownLimit))) {
        // Destroying a running QThread ends the process; the thread keeps what it uses alive.
        qCWarning(logBridge)
            << "The message sender's thread did not stop in time; it is left to finish alone.";
        (void)mThread.release();
    }
}

void MessageSender::enqueue(Shared& shared, const std::shared_ptr<Exchange>& exchange) {
    // Called with the lock held, so the worker cannot go away while it is being woken.
    shared.Queue.push_back(exchange);
    shared.QueuedBytes += exchange->Post.Body.size();
    if (Worker* worker = shared.TheWorker)
        QMetaObject::invokeMethod(
            worker, [worker] { worker->Pump(); }, Qt::QueuedConnection);
}

bool MessageSender::fits(const Shared& shared, const Exchange& exchange, qsizetype allowance) {
    // The bound is on what piles up behind a child that does not read: with nothing waiting, a
    // message goes whatever its size (a file read of up to MaxFileReadSize is one message).
    return shared.QueuedBytes == 0 ||
           exchange.Post.Body.size() <= shared.QueueLimit + allowance - shared.QueuedBytes;
}

bool MessageSender::Post(OutboundPost post, bool reserve) {
    auto exchange = std::make_shared<Exchange>();
    exchange->Post = std::move(post);
    std::lock_guard lock(mShared->Lock);
    if (mShared->Closing)
        return false;
    if (!fits(*mShared, *exchange, reserve ? QueueReserve : 0)) {
        qCDebug(logBridge).noquote() << "Message to" << exchange->Post.Url.path() << "of"
                                     << exchange->Post.Body.size() << "bytes not queued:" << mShared->QueuedBytes
                                     << "bytes wait already";
        return false;
    }
    enqueue(*mShared, exchange);
    return true;
}

PostOutcome MessageSender::Send(OutboundPost post) {
    auto exchange = std::make_shared<Exchange>();
    exchange->Post = std::move(post);
    // A local reference: the sender may be destroyed by another thread while this one waits,
    // which then ends the wait with an error.
    const std::shared_ptr<Shared> shared = mShared;
    const bool ownThread = QThread::currentThread() == mThread.get();
    std::unique_lock lock(shared->Lock);
    if (shared->Closing)
        return PostOutcome{0, closedError()};
    if (ownThread) {
        // Waiting here would block the very thread that delivers; nothing of ours does this.
        enqueue(*shared, exchange);
        return PostOutcome{0, QStringLiteral("Send was called on the message sender's own thread: the post "
                                             "was queued without waiting for it.")};
    }

    auto slowest = std::max(effectiveTimeout(exchange->Post.Timeout), shared->CurrentTimeout);
    for (const auto& queued : shared->Queue)
        slowest = std::max(slowest, effectiveTimeout(queued->Post.Timeout));
    const auto backstop = slowest * BackstopFactor + BackstopSlack;
    if (!fits(*shared, *exchange, 0))
        return PostOutcome{0, QStringLiteral("Not sent: the queue of messages already holds %1 bytes.")
                                  .arg(shared->QueuedBytes)};
    enqueue(*shared, exchange);

    quint64 seen = shared->Activity;
    auto deadline = Clock::now() + backstop;
    while (!exchange->Done) {
        if (shared->Changed.wait_until(lock, deadline) == std::cv_status::no_timeout || exchange->Done)
            continue;
        if (shared->Activity != seen) {
            seen = shared->Activity;
            deadline = Clock::now() + backstop;
            continue;
        }
        // Not sent when still queued; if in flight, its end is no longer waited for.
        if (std::erase(shared->Queue, exchange) > 0)
            shared->QueuedBytes -= exchange->Post.Body.size();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(backstop).count();
        qCDebug(logBridge).noquote() << "Message to" << exchange->Post.Url.path()
                                     << "abandoned: the sender's thread stood still for" << waited << "ms";
        return PostOutcome{
            0, QStringLiteral("Timed out: the message sender made no progress for %1 ms.").arg(waited)};
    }
    return exchange->Outcome;
}

} // namespace TessavinBundle
