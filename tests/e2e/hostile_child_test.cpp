// A real window in remote mode on a child that misbehaves when it answers the host's messages:
// answers that never end, that never stop starting, that are enormous or cut off, and a child
// that stops reading altogether. The page goes on making requests through the bridge all the
// while; the window must keep turning, the host's memory must stay bounded, and once the child
// behaves again every later message must reach it, in order.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge_fixture.h"
#include "sanitizers/heap_peak.h"
#include "totp/auth_token.h"
#include "totp/totp.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// One request's head as read off the socket.
struct RequestHead {
    std::string Method;
    std::string Path;
    std::vector<std::pair<std::string, std::string>> Headers;
    qint64 ContentLength = 0;
    bool Chunked = false;
};

std::optional<RequestHead> parseHead(const std::string& head) {
    RequestHead parsed;
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t space = requestLine.find(' ');
    const size_t secondSpace = requestLine.find(' ', space + 1);
    if (space == std::string::npos || secondSpace == std::string::npos)
        return std::nullopt;
    parsed.Method = requestLine.substr(0, space);
    parsed.Path = requestLine.substr(space + 1, secondSpace - space - 1);
    while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower == "content-length")
            parsed.ContentLength = std::stoll(value);
        if (lower == "transfer-encoding")
            parsed.Chunked = true;
        parsed.Headers.emplace_back(std::move(name), std::move(value));
    }
    return parsed;
}

bool sendAll(int socket, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}
bool sendAll(int socket, const std::string& text) {
    return sendAll(socket, text.data(), text.size());
}

// A child application on a loopback port, served by the test: it serves the fixture page, the
// page's auth tokens and the heartbeat as a child would, records every message the host posts,
// and answers those messages as it is told. Each connection has a thread of its own, so a
// misbehaving answer holds up nothing but the exchange it belongs to.
class HostileChild {
public:
    enum class Behaviour {
        Answer,          // 200 with an empty JSON body, connection kept
        Drip,            // 200 without a length, then a byte every two seconds, for ever
        EndlessInterim,  // 1xx interim answers, one after another, for ever
        EndlessTrailers, // a chunked 200 whose last chunk is followed by trailers, for ever
        HugeBody,        // 200 announcing 512 MiB and streaming them
        CloseMidHead,    // half a status head, then the connection closed
        CloseMidBody,    // a head and part of the body it announced, then the connection closed
        NeverRead,       // a message's connection is taken but nothing of it read
    };

    // The recorded part of a message the host posted.
    struct Message {
        std::string Path;
        std::vector<std::pair<std::string, std::string>> Headers;
        // The body's first BodyKept bytes, and how long it was.
        std::string Body;
        qint64 Size = 0;
        // Bundle-Auth carried a code that was current when the message arrived.
        bool AuthValid = false;
    };
    static constexpr size_t BodyKept = 4096;
    static constexpr qint64 HugeBodySize = qint64(512) << 20;

    HostileChild(QByteArray page, QString secret) : mPage(std::move(page)), mSecret(std::move(secret)) {
        mListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (mListener < 0 || ::bind(mListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(mListener, 64) != 0 ||
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe(mWake) != 0)
            throw std::runtime_error("cannot listen on loopback");
        mPort = ntohs(address.sin_port);
        mAcceptor = std::thread([this] { acceptLoop(); });
    }

    ~HostileChild() {
        {
            std::lock_guard lock(mLock);
            mStopping = true;
            // Wakes every connection thread wherever it waits: in a read, a write, a poll.
            for (const int socket : mOpen)
                ::shutdown(socket, SHUT_RDWR);
        }
        mChanged.notify_all();
        const char wake = 1;
        static_cast<void>(::write(mWake[1], &wake, 1));
        mAcceptor.join();
        for (std::thread& connection : mConnections)
            connection.join();
        ::close(mListener);
        ::close(mWake[0]);
        ::close(mWake[1]);
    }

    QString BaseURL() const { return QStringLiteral("http://127.0.0.1:%1").arg(mPort); }

    // How messages arriving from now on are answered: the next count of them, after which the
    // child answers as it should again by itself; a count of zero or less, until told otherwise.
    void SetBehaviour(Behaviour behaviour, int count = 0) {
        {
            std::lock_guard lock(mLock);
            mBehaviour = behaviour;
            mRemaining = count;
        }
        mChanged.notify_all();
    }

    std::vector<Message> Messages() const {
        std::lock_guard lock(mLock);
        return mMessages;
    }
    size_t Count() const {
        std::lock_guard lock(mLock);
        return mMessages.size();
    }
    // Misbehaving answers begun, and those over (the host hung up, or the child closed).
    int Misbehaved() const { return mMisbehaved; }
    int Ended() const { return mEnded; }
    // Answers meant never to end that the host nevertheless took to their end (all of a huge
    // body), where it should have cut them off.
    int TakenWhole() const { return mTakenWhole; }
    // Connections on which a message waits unread.
    int Held() const { return mHeld; }

private:
    void acceptLoop() {
        for (;;) {
            pollfd watched[] = {{mListener, POLLIN, 0}, {mWake[0], POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0 && errno != EINTR)
                return;
            if (watched[1].revents)
                return;
            if (!(watched[0].revents & POLLIN))
                continue;
            const int socket = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0)
                continue;
            const int on = 1;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard lock(mLock);
            if (mStopping) {
                ::close(socket);
                return;
            }
            mOpen.insert(socket);
            mConnections.emplace_back([this, socket] {
                serve(socket);
                std::lock_guard lock(mLock);
                mOpen.erase(socket);
                ::close(socket);
            });
        }
    }

    bool stopping() const {
        std::lock_guard lock(mLock);
        return mStopping;
    }

    // Waits until the connection has bytes to read or has ended; false when it ended (or the
    // child is stopping).
    bool readable(int socket) const {
        pollfd watched{socket, POLLIN, 0};
        while (::poll(&watched, 1, -1) < 0)
            if (errno != EINTR)
                return false;
        char first;
        return !stopping() && ::recv(socket, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }

    void serve(int socket) {
        serveRequests(socket);
        // A held connection that ended before its message came whole ends its turn here.
        endTurn();
    }

    // Requests one after another on a kept connection.
    void serveRequests(int socket) {
        std::string buffer;
        while (readable(socket)) {
            if (buffer.empty() && !holdIfNotReading(socket))
                return;
            size_t headEnd;
            while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
                char chunk[65536];
                const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
                if (got <= 0 || buffer.size() > (size_t(64) << 10))
                    return;
                buffer.append(chunk, size_t(got));
            }
            const std::optional<RequestHead> head = parseHead(buffer.substr(0, headEnd + 2));
            buffer.erase(0, headEnd + 4);
            if (!head || head->Chunked)
                return;
            if (head->Method == "POST") {
                if (!receiveMessage(socket, *head, buffer) || !answerMessage(socket))
                    return;
            } else if (!sendAll(socket, answerFor(*head))) {
                return;
            }
        }
    }

    // A message's connection while the child is not reading: nothing is taken from it until
    // the child reads again. Held connections are read afterwards in the order they were
    // held, which is the order the host sent on them. False when the child is stopping.
    bool holdIfNotReading(int socket) {
        char method[4];
        if (::recv(socket, method, sizeof method, MSG_PEEK | MSG_WAITALL) != sizeof method ||
            std::memcmp(method, "POST", 4) != 0)
            return true;
        std::unique_lock lock(mLock);
        if (mBehaviour != Behaviour::NeverRead)
            return true;
        const int turn = mHoldTurns++;
        ++mHeld;
        mChanged.wait(lock,
                      [&] { return mStopping || (mBehaviour != Behaviour::NeverRead && mServing == turn); });
        if (mStopping)
            return false;
        mPendingTurn = true;
        return true;
    }
    // Ends a held connection's turn once its message has been read, or has failed to come.
    void endTurn() {
        {
            std::lock_guard lock(mLock);
            if (!mPendingTurn)
                return;
            mPendingTurn = false;
            ++mServing;
        }
        mChanged.notify_all();
    }

    bool receiveMessage(int socket, const RequestHead& head, std::string& buffer) {
        Message message;
        message.Path = head.Path;
        message.Headers = head.Headers;
        qint64 remaining = head.ContentLength;
        const auto take = [&](const char* data, size_t size) {
            if (message.Body.size() < BodyKept)
                message.Body.append(data, std::min(size, BodyKept - message.Body.size()));
            message.Size += qint64(size);
            remaining -= qint64(size);
        };
        const size_t first = std::min(buffer.size(), size_t(remaining));
        take(buffer.data(), first);
        buffer.erase(0, first);
        std::vector<char> chunk(size_t(256) << 10);
        while (remaining > 0) {
            const ssize_t got =
                ::recv(socket, chunk.data(), size_t(std::min<qint64>(remaining, qint64(chunk.size()))), 0);
            if (got <= 0) {
                endTurn();
                return false;
            }
            take(chunk.data(), size_t(got));
        }
        for (const auto& [name, value] : head.Headers) {
            if (QString::fromStdString(name).compare(QStringLiteral("Bundle-Auth"), Qt::CaseInsensitive) != 0)
                continue;
            const std::optional<std::uint64_t> code = DecodeAuthToken(std::string_view(value));
            message.AuthValid = code && TOTP(mSecret).Verify(*code);
        }
        {
            std::lock_guard lock(mLock);
            mMessages.push_back(std::move(message));
        }
        endTurn();
        return true;
    }

    // Answers a message as the child is told to; false when the connection is over.
    bool answerMessage(int socket) {
        Behaviour behaviour;
        {
            std::lock_guard lock(mLock);
            behaviour = mBehaviour;
            if (behaviour != Behaviour::NeverRead && mRemaining > 0 && --mRemaining == 0)
                mBehaviour = Behaviour::Answer;
        }
        if (behaviour == Behaviour::Answer || behaviour == Behaviour::NeverRead)
            return sendAll(
                socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
        ++mMisbehaved;
        misbehave(socket, behaviour);
        ++mEnded;
        return false;
    }

    void misbehave(int socket, Behaviour behaviour) {
        switch (behaviour) {
        case Behaviour::Drip:
            if (!sendAll(socket, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"))
                return;
            // A byte each time two seconds pass without the host hanging up.
            for (;;) {
                pollfd watched{socket, POLLIN, 0};
                const int ready = ::poll(&watched, 1, 2000);
                if (ready < 0 && errno != EINTR)
                    return;
                if (ready > 0) {
                    char drained[4096];
                    if (::recv(socket, drained, sizeof drained, 0) <= 0)
                        return;
                    continue;
                }
                if (stopping() || !sendAll(socket, "x"))
                    return;
            }
        case Behaviour::EndlessInterim:
            for (int i = 0; !stopping(); ++i)
                if (!sendAll(socket,
                             i % 2 ? "HTTP/1.1 100 Continue\r\n\r\n"
                                   : "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"))
                    return;
            return;
        case Behaviour::EndlessTrailers:
            if (!sendAll(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trailer\r\n\r\n"
                                 "2\r\n{}\r\n0\r\n"))
                return;
            for (int i = 0; !stopping(); ++i)
                if (!sendAll(socket, "X-Trailer-" + std::to_string(i) + ": more and more\r\n"))
                    return;
            return;
        case Behaviour::HugeBody: {
            if (!sendAll(socket,
                         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(HugeBodySize) + "\r\n\r\n"))
                return;
            const std::string block(size_t(64) << 10, 'z');
            for (qint64 sent = 0; sent < HugeBodySize && !stopping(); sent += qint64(block.size()))
                if (!sendAll(socket, block))
                    return;
            if (!stopping())
                ++mTakenWhole;
            return;
        }
        case Behaviour::CloseMidHead:
            sendAll(socket, "HTTP/1.1 200 OK\r\nContent-Type: appl");
            ::shutdown(socket, SHUT_RDWR);
            return;
        case Behaviour::CloseMidBody:
            sendAll(socket,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ok");
            ::shutdown(socket, SHUT_RDWR);
            return;
        case Behaviour::Answer:
        case Behaviour::NeverRead:
            return;
        }
    }

    // What the page and the heartbeat ask for.
    std::string answerFor(const RequestHead& head) const {
        std::string type = "text/html; charset=utf-8";
        std::string body;
        int status = 200;
        const std::string path = head.Path.substr(0, head.Path.find('?'));
        if (path == "/" || path == "/index.html") {
            body = mPage.toStdString();
        } else if (path == "/bundle/token") {
            type = "application/json";
            body = R"({"token":")" +
                   EncodeAuthToken(TOTP(mSecret).Generate(QDateTime::currentDateTimeUtc())).toStdString() +
                   "\"}";
        } else {
            status = 404;
            type = "text/plain";
        }
        std::string answer = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                             "\r\nContent-Type: " + type +
                             "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n";
        if (head.Method != "HEAD")
            answer += body;
        return answer;
    }

    const QByteArray mPage;
    const QString mSecret;
    int mListener = -1;
    int mWake[2] = {-1, -1};
    int mPort = 0;
    std::thread mAcceptor;

    mutable std::mutex mLock;
    std::condition_variable mChanged;
    bool mStopping = false;
    Behaviour mBehaviour = Behaviour::Answer;
    int mRemaining = 0;
    std::vector<Message> mMessages;
    std::set<int> mOpen;
    std::vector<std::thread> mConnections;
    int mHoldTurns = 0;
    int mServing = 0;
    // Per connection thread: the held connection whose turn is running (one at a time).
    static thread_local bool mPendingTurn;

    std::atomic<int> mMisbehaved{0};
    std::atomic<int> mEnded{0};
    std::atomic<int> mTakenWhole{0};
    std::atomic<int> mHeld{0};
};
thread_local bool HostileChild::mPendingTurn = false;

// The longest time the user-interface thread went without turning: a fine timer on it, and the
// largest gap between two of its ticks since the last Reset.
class UiPulse {
public:
    UiPulse() {
        mTimer.setTimerType(Qt::PreciseTimer);
        mTimer.setInterval(5);
        QObject::connect(&mTimer, &QTimer::timeout,
                         [this] { mLongest = std::max(mLongest, mClock.restart()); });
        mClock.start();
        mTimer.start();
    }
    void Reset() {
        mLongest = 0;
        mClock.restart();
    }
    qint64 LongestMs() const { return mLongest; }

private:
    QTimer mTimer;
    QElapsedTimer mClock;
    qint64 mLongest = 0;
};

// The process's memory, in KiB, from /proc/self/status: the host runs inside the test. Built
// with AddressSanitizer, the heap's own count in its place (tests/sanitizers/heap_peak.h):
// there the sanitizer's quarantine alone lifts the resident peak by hundreds of MiB.
struct Memory {
    qint64 Resident = 0;
    qint64 Peak = 0;
};
#ifdef TESSAVINBUNDLE_ADDRESS_SANITIZER
Memory memoryNow() {
    return {HeapPeak::LiveKiB(), HeapPeak::PeakKiB()};
}
bool restartPeak() {
    const bool counting = HeapPeak::Restart();
    EXPECT_TRUE(counting)
        << "AddressSanitizer's allocation hooks count nothing: no memory bound can be checked";
    return counting;
}
#else
Memory memoryNow() {
    QFile status(QStringLiteral("/proc/self/status"));
    Memory memory;
    if (!status.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        if (fields[0] == "VmRSS:")
            memory.Resident = fields[1].toLongLong();
        else if (fields[0] == "VmHWM:")
            memory.Peak = fields[1].toLongLong();
    }
    return memory;
}
// Starts the peak over from what is resident now; false where the kernel does not allow it.
bool restartPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}
#endif

// The page's side: a loop of numbered requests whose answers go to the child, bursts of file
// reads, and a closing run of numbered requests; each request awaited as the host takes it.
// Every so often the page tells the window how far it got, with a request of the window's own
// ("hostileProgress", which reaches it as a message): the test follows the page from there.
const char* PageScript = R"(window.hostile = (() => {
  let made = 0, running = false, token = null, tokenAt = 0;
  // A token is good for its step of the code and the steps either side: one fetched a few
  // seconds ago still is.
  async function call(method, parameters) {
    if (!token || Date.now() - tokenAt > 5000) {
      token = await fixture.token();
      tokenAt = Date.now();
    }
    return TessavinBundle.request(token, JSON.stringify({method, parameters}));
  }
  const numbered = (name, value) => call("internal_settingRead", {name, value: String(value)});
  const tell = (what, n) => call("hostileProgress", {what, n});
  async function loop() {
    while (running) {
      const n = ++made;
      await numbered("order", n);
      await tell("loop", n);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  }
  return {
    start() { if (!running) { running = true; loop(); } return true; },
    async readMany(path, count) {
      for (let i = 1; i <= count; ++i) {
        await call("internal_fileRead", {path});
        await numbered("order", i);
      }
      await tell("reads", count);
    },
    async after(count) {
      for (let i = 1; i <= count; ++i)
        await numbered("after", i);
      await tell("after", count);
    },
  };
})(), true)";

// Turns the window's event loop (never sleeping between turns, unlike the usual waits, so the
// web engine runs at its pace) until done() holds or timeoutMs have passed.
bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    // Events are handled as they come, woken every 5 ms to look again, and never put to sleep, so
    // that the pulse measures the host's stalls alone. Not QEventLoop::exec: once anything has
    // called QCoreApplication::exit (a window closing does), every later exec returns at once.
    QTimer check;
    check.start(5);
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A recorded message's name and data, when its body came whole and is one.
Json messageOf(const HostileChild::Message& message) {
    if (message.Size != qint64(message.Body.size()))
        return Json();
    return Json::parse(message.Body, nullptr, false);
}
bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

class HostileChildTest : public BridgeTest {
protected:
    void SetUp() override {
        TestApplication::Instance()->ShownErrors.clear();
        child = std::make_unique<HostileChild>(ReadAll(fixture(QStringLiteral("bridge_page.html"))),
                                               BundleIdentifier);
    }
    void TearDown() override {
        EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty())
            << TestApplication::Instance()->ShownErrors.join(QLatin1Char('\n')).toStdString();
    }

    // A window on the child, its page introduced as session "s" and given the test's script.
    std::unique_ptr<RecordingView> openOnChild() {
        auto view = open([this](Project& p) { p.ApplicationURL = child->BaseURL(); });
        EXPECT_TRUE(view->IsRemote());
        if (!page)
            return view;
        PageValue(page, QStringLiteral("TessavinBundle.request('internal_sessionId', 's')"));
        EXPECT_TRUE(waitUntil([&] { return child->Count() >= 1; }, 20000)) << "no handshake";
        PageValue(page, QString::fromUtf8(PageScript));
        return view;
    }

    // How far the page says it got with what ("loop", "reads", "after"); 0 before it said.
    static int progress(const RecordingView& view, const char* what) {
        for (auto it = view.MessagesReceived.rbegin(); it != view.MessagesReceived.rend(); ++it)
            if (it->first == QStringLiteral("hostileProgress") && it->second.value("what", "") == what)
                return it->second.value("n", 0);
        return 0;
    }

    static void report(const char* name, qint64 longestStallMs, const Memory& before, const Memory& after,
                       const char* more) {
#ifdef TESSAVINBUNDLE_ADDRESS_SANITIZER
        // The heap's count starts where its hooks went in: only the difference means anything.
        std::printf("[hostile child] %-16s longest UI-thread stall %4lld ms, heap peak %+.1f MiB over what "
                    "it held before%s\n",
                    name, static_cast<long long>(longestStallMs), (after.Peak - before.Resident) / 1024.0,
                    more);
#else
        std::printf(
            "[hostile child] %-16s longest UI-thread stall %4lld ms, peak %6.1f MiB (%+.1f MiB over %.1f "
            "MiB resident before)%s\n",
            name, static_cast<long long>(longestStallMs), after.Peak / 1024.0,
            (after.Peak - before.Resident) / 1024.0, before.Resident / 1024.0, more);
#endif
        std::fflush(stdout);
    }

    std::unique_ptr<HostileChild> child;
    UiPulse pulse;
};

TEST_F(HostileChildTest, AnswersThatNeverEndHoldBackNeitherTheWindowNorLaterMessages) {
    auto view = openOnChild();
    ASSERT_TRUE(page);
    const bool peakRestarts = restartPeak();
    PageValue(page, QStringLiteral("hostile.start()"));

    // How many messages in a row the child misbehaves on: a drip holds the queue until the
    // host's answer deadline, the others only until a limit on what the host reads.
    using B = HostileChild::Behaviour;
    const struct {
        const char* Name;
        B Behaviour;
        int Count;
    } cases[] = {
        {"drip", B::Drip, 1},
        {"endless 1xx", B::EndlessInterim, 20},
        {"endless trailers", B::EndlessTrailers, 20},
        {"huge body", B::HugeBody, 20},
        {"close mid-head", B::CloseMidHead, 20},
        {"close mid-body", B::CloseMidBody, 20},
    };
    // Every numbered answer, in the order the page asked, whatever happened on the way: the
    // child reads each message whole before it misbehaves on it, so none may be missing.
    int expected = 1;
    size_t checked = 0;
    const auto checkOrder = [&] {
        const std::vector<HostileChild::Message> messages = child->Messages();
        for (; checked < messages.size(); ++checked) {
            const HostileChild::Message& message = messages[checked];
            EXPECT_TRUE(message.AuthValid) << "message " << checked;
            EXPECT_EQ(message.Path, "/tessavinbundle/s");
            const Json body = messageOf(message);
            if (!body.is_object() || body.value("name", "") != "internal_settingRead")
                continue;
            EXPECT_EQ(body["data"], Json({{"name", "order"}, {"value", std::to_string(expected)}}))
                << "message " << checked;
            ++expected;
        }
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (peakRestarts)
            restartPeak();
        const Memory before = memoryNow();
        pulse.Reset();
        const int ended = child->Ended();
        const int misbehaved = child->Misbehaved();
        const int doneBefore = progress(*view, "loop");

        child->SetBehaviour(c.Behaviour, c.Count);
        // The host gives up on each misbehaving answer while the page's requests go on being
        // taken (each one a round trip through the window's thread).
        EXPECT_TRUE(waitUntil([&] { return child->Ended() >= ended + c.Count; }, 60000))
            << "the host gave up on " << child->Ended() - ended << " of " << c.Count
            << " misbehaving answers";
        const int doneWhileMisbehaving = progress(*view, "loop") - doneBefore;
        const int misbehaviours = child->Misbehaved() - misbehaved;
        EXPECT_EQ(child->TakenWhole(), 0) << "the host read a whole answer it should have cut off";
        EXPECT_GE(doneWhileMisbehaving, 10)
            << "the page's requests stopped being taken while the child misbehaved";

        // The child behaves again: what the page asks from now on reaches it, after everything
        // that queued meanwhile, in order.
        const int doneAtRecovery = progress(*view, "loop");
        EXPECT_TRUE(waitUntil(
            [&] {
                checkOrder();
                return expected > doneAtRecovery + 10;
            },
            30000))
            << "answers stopped reaching the child after it recovered: " << expected - 1 << " of "
            << doneAtRecovery + 10;
        EXPECT_TRUE(view->isVisible());

        const Memory after = memoryNow();
        const std::string more = ", " + std::to_string(misbehaviours) + " answers misbehaved, " +
                                 std::to_string(doneWhileMisbehaving) + " page requests taken meanwhile";
        report(c.Name, pulse.LongestMs(), before, after, more.c_str());
        // The host keeps none of what it skips: no case costs it anything like the huge body.
        if (peakRestarts) {
            EXPECT_LT(after.Peak - before.Resident, (HostileChild::HugeBodySize >> 10) / 2);
        }
    }
}

TEST_F(HostileChildTest, AChildThatStopsReadingGetsErrorAnswersBeyondTheQueueBoundInTheirPlace) {
    auto view = openOnChild();
    ASSERT_TRUE(page);
    // Each read of this file is an answer of some 22 MiB: the reads together would queue more
    // than a gigabyte.
    constexpr qint64 FileSize = qint64(16) << 20;
    constexpr int Reads = 48;
    QByteArray content(FileSize, '\0');
    for (qint64 i = 0; i < FileSize; ++i)
        content[i] = char((i * 7919) >> 3);
    const QString path = env.WriteFile(QStringLiteral("big/file.bin"), content);
    content = QByteArray();
    // The Base64 in lines of 76 joined by an escaped line break, inside the answer's JSON.
    const qint64 base64 = 4 * ((FileSize + 2) / 3);
    const std::string quotedPath = Json(path.toStdString()).dump();
    const qint64 answerSize =
        qint64(std::string(R"({"name":"internal_fileRead","data":{"result":true,"path":)" + quotedPath +
                           R"(,"actualPath":)" + quotedPath + R"(,"data":""}})")
                   .size()) +
        base64 + 2 * ((base64 - 1) / 76);
    const qint64 wouldQueue = Reads * answerSize;

    const bool peakRestarts = restartPeak();
    const Memory before = memoryNow();
    pulse.Reset();
    const size_t mark = child->Count();
    child->SetBehaviour(HostileChild::Behaviour::NeverRead);

    // Every request is taken on the page's side while the child reads nothing.
    page->runJavaScript(QStringLiteral("hostile.readMany(%1, %2)").arg(ScriptText(path)).arg(Reads));
    EXPECT_TRUE(waitUntil([&] { return progress(*view, "reads") == Reads; }, 180000))
        << "the page's requests stopped being taken while the child read nothing";
    EXPECT_EQ(child->Count(), mark) << "the child read a message it was not to read";
    EXPECT_GE(child->Held(), 1);
    const qint64 stall = pulse.LongestMs();
    const Memory after = memoryNow();
    if (peakRestarts) {
        // Without the bound every answer would wait in memory; with it, about a quarter of them.
        EXPECT_LT((after.Peak - before.Resident) << 10, wouldQueue * 3 / 4)
            << "peak " << after.Peak << " KiB, resident before " << before.Resident << " KiB";
    }

    // Reading again, the child gets what waited, then everything after it, in order.
    child->SetBehaviour(HostileChild::Behaviour::Answer);
    page->runJavaScript(QStringLiteral("hostile.after(5)"));
    const Json last =
        Json::parse(R"({"name": "internal_settingRead", "data": {"name": "after", "value": "5"}})");
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::vector<HostileChild::Message> messages = child->Messages();
            return messages.size() > mark && messageOf(messages.back()) == last;
        },
        60000))
        << child->Count() - mark << " messages arrived";

    // The requests were file read i, then order i, for i = 1..Reads, then after 1..5. What
    // arrived must be that sequence with some of what waited lost to the host's time-outs,
    // each refused request answered with an error in its own place, and nothing lost after
    // the child recovered.
    const std::vector<HostileChild::Message> messages = child->Messages();
    const Json notReading =
        Json::parse(R"({"result": false, "errorMessage": "the application is not reading its messages"})");
    int reads = 0, refused = 0, numbered = 0, lastOrder = 0, lastAfter = 0;
    bool readSinceOrder = false;
    for (size_t i = mark; i < messages.size(); ++i) {
        const HostileChild::Message& message = messages[i];
        EXPECT_TRUE(message.AuthValid) << "message " << i;
        const bool isRead = startsWith(message.Body, R"({"name":"internal_fileRead",)");
        if (isRead) {
            EXPECT_FALSE(readSinceOrder) << "two reads between numbered requests at " << i;
            EXPECT_EQ(lastAfter, 0) << "a read after the last requests at " << i;
            readSinceOrder = true;
        }
        if (isRead && message.Size > qint64(message.Body.size())) {
            EXPECT_EQ(message.Size, answerSize) << "a read's answer arrived incomplete";
            ++reads;
            continue;
        }
        const Json body = messageOf(message);
        ASSERT_TRUE(body.is_object()) << "message " << i << ": " << message.Body.substr(0, 200);
        const Json data = body.value("data", Json());
        if (isRead) {
            EXPECT_EQ(data, notReading);
            ++refused;
        } else if (data == notReading) {
            // A numbered request refused in its turn.
            EXPECT_EQ(lastAfter, 0) << "a refused request after the last requests at " << i;
            readSinceOrder = false;
            ++numbered;
        } else if (data.value("name", "") == "order") {
            const int value = std::stoi(data.value("value", "0"));
            EXPECT_GT(value, lastOrder) << "message " << i;
            EXPECT_EQ(lastAfter, 0) << "a numbered request after the last requests at " << i;
            lastOrder = value;
            readSinceOrder = false;
            ++numbered;
        } else {
            EXPECT_EQ(data, Json({{"name", "after"}, {"value", std::to_string(lastAfter + 1)}}))
                << "message " << i << " out of order";
            lastAfter += 1;
        }
    }
    EXPECT_EQ(lastAfter, 5);
    EXPECT_GE(refused, 1) << "the queue's bound never refused a read";
    EXPECT_GE(reads, 1) << "nothing that waited arrived";
    // Only a message on a connection the child held can have been lost (the host gave up on
    // it): at most one each, and not the one still waiting when the child read again.
    const int lost = 2 * Reads - reads - refused - numbered;
    EXPECT_LT(lost, child->Held()) << "messages lost beyond those the child held";
    const std::string more = ", " + std::to_string(reads) + " reads delivered, " + std::to_string(refused) +
                             " refused, " + std::to_string(lost) + " messages lost to time-outs, " +
                             std::to_string(wouldQueue >> 20) + " MiB would have queued";
    report("never reading", stall, before, after, more.c_str());
    EXPECT_TRUE(view->isVisible());
}

} // namespace
