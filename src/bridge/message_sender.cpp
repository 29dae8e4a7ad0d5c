#include "bridge/message_sender.h"

#include <algorithm>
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

namespace {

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

    void End(const PostOutcome& outcome) const {
        if (Post.Ended)
            Post.Ended(outcome);
    }
};

struct MessageSender::Shared {
    std::mutex Lock;
    std::deque<std::shared_ptr<Exchange>> Queue;
    // The bodies in Queue, in bytes, and the most they may hold.
    qsizetype QueuedBytes = 0;
    qsizetype QueueLimit = DefaultQueueLimit;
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
        if (mCurrent)
            mStall.start();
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
            qCDebug(logBridge, "Posted %lld bytes to %s in %lld ms",
                    static_cast<long long>(mCurrent->Post.Body.size()), qPrintable(path),
                    static_cast<long long>(mPosting.elapsed()));
        complete(std::move(outcome));
        // Not from inside the poster's own report: the next exchange starts on a clean stack.
        QMetaObject::invokeMethod(
            this, [this] { Pump(); }, Qt::QueuedConnection);
    }

    void complete(const PostOutcome& outcome) {
        const std::shared_ptr<Exchange> exchange = std::move(mCurrent);
        mCurrent.reset();
        exchange->End(outcome);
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
    std::deque<std::shared_ptr<Exchange>> dropped;
    {
        std::lock_guard lock(mShared->Lock);
        mShared->Closing = true;
        dropped.swap(mShared->Queue);
        mShared->QueuedBytes = 0;
    }
    // Outside the lock: what a post is told may hand in another post, which is refused.
    for (const auto& exchange : dropped)
        exchange->End(PostOutcome{0, closedError()});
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
                                     << exchange->Post.Body.size()
                                     << "bytes not queued:" << mShared->QueuedBytes << "bytes wait already";
        return false;
    }
    enqueue(*mShared, exchange);
    return true;
}

} // namespace TessavinBundle
