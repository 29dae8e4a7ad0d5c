#include "connection_manager.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace TessavinBundleWeb {

namespace {
// Each pool has one thread waiting from the start, so that the host's first probe and first
// message are answered by a thread that is only woken.
constexpr size_t ReadyWorkers = 1;
} // namespace

ConnectionManager::ConnectionManager(Limits limits, Handler handler)
    : mLimits(limits), mHandler(std::move(handler)), mWorkers(limits.Workers, ReadyWorkers),
      mBodyWorkers(limits.BodyWorkers, ReadyWorkers) {
    if (::pipe(mWakePipe) != 0)
        throw std::runtime_error("cannot make a pipe for the connection manager");
    for (const int end : mWakePipe) {
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    mThread = std::thread([this] { run(); });
}

ConnectionManager::~ConnectionManager() {
    Stop();
    for (const int end : mWakePipe)
        ::close(end);
}

size_t ConnectionManager::WaitingFor(size_t descriptors) {
    // Each server keeps a quarter of what is left after the process's own files, so that
    // both servers' waiting and served connections fit.
    constexpr size_t Reserved = 64;
    return std::clamp<size_t>(descriptors > Reserved ? (descriptors - Reserved) / 4 : 0, 16,
                              Limits().Waiting);
}

void ConnectionManager::Add(std::unique_ptr<Connection> connection) {
    {
        std::lock_guard lock(mMutex);
        if (mStopping)
            return; // closes it
        mArrived.push_back(std::move(connection));
    }
    wake();
}

void ConnectionManager::Stop() {
    {
        std::lock_guard lock(mMutex);
        if (mStopping)
            return;
        mStopping = true;
        mArrived.clear();
        // Their workers' next (or current) wait or transfer fails, so that they return.
        for (Connection* client : mServing)
            client->Abort();
    }
    wake();
    if (mThread.joinable())
        mThread.join();
    mWaiting.clear();
    mWorkers.Stop();
    mBodyWorkers.Stop();
}

void ConnectionManager::wake() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(mWakePipe[1], &byte, 1); // full: a wake is pending
}

void ConnectionManager::setDeadline(Waiting& waiting, Clock::time_point now) const {
    if (!waiting.Client->HandshakeDone()) {
        waiting.Deadline = waiting.Since + mLimits.Handshake;
        waiting.Handshaking = true;
        return;
    }
    if (waiting.Handshaking) {
        // A kept-alive connection may idle for its time once it is secured.
        waiting.Handshaking = false;
        waiting.Since = now;
    }
    if (waiting.Client->HasBufferedInput()) {
        if (!waiting.HeadBegun) {
            waiting.HeadBegun = true;
            waiting.Deadline = now + mLimits.Head;
        }
    } else {
        waiting.Deadline = waiting.Since + mLimits.Idle;
    }
}

void ConnectionManager::admit(std::shared_ptr<Connection> client, Clock::time_point now) {
    // Whatever is already there counts: a connection back from its worker may hold a next
    // request that poll() will not report again.
    switch (client->Advance()) {
    case Connection::State::Ready:
        return dispatch(std::move(client));
    case Connection::State::Closed:
        return;
    case Connection::State::Waiting:
        break;
    }
    if (mWaiting.size() >= mLimits.Waiting) {
        // The one waiting longest makes room: a new connection, such as the host's probe,
        // always gets in.
        const auto oldest =
            std::min_element(mWaiting.begin(), mWaiting.end(),
                             [](const Waiting& a, const Waiting& b) { return a.Since < b.Since; });
        mWaiting.erase(oldest);
    }
    Waiting waiting{std::move(client), now, now};
    setDeadline(waiting, now);
    mWaiting.push_back(std::move(waiting));
}

void ConnectionManager::dispatch(std::shared_ptr<Connection> client) {
    {
        std::lock_guard lock(mMutex);
        if (mStopping)
            return;
        mServing.insert(client.get());
    }
    WorkerPool& workers = client->AnnouncesBody() ? mBodyWorkers : mWorkers;
    workers.Post([this, client] {
        const bool keep = mHandler(*client);
        {
            std::lock_guard lock(mMutex);
            mServing.erase(client.get());
            if (!keep || mStopping)
                return;
            mArrived.push_back(client);
        }
        wake();
    });
}

void ConnectionManager::run() {
    std::vector<pollfd> entries;
    std::vector<std::shared_ptr<Connection>> arrived;
    for (;;) {
        {
            std::lock_guard lock(mMutex);
            if (mStopping)
                return;
            arrived.swap(mArrived);
        }
        auto now = Clock::now();
        for (auto& client : arrived)
            admit(std::move(client), now);
        arrived.clear();

        entries.assign(1, pollfd{mWakePipe[0], POLLIN, 0});
        auto nextDeadline = now + std::chrono::seconds(1);
        for (const Waiting& waiting : mWaiting) {
            entries.push_back(pollfd{waiting.Client->Socket(), waiting.Client->PollEvents(), 0});
            nextDeadline = std::min(nextDeadline, waiting.Deadline);
        }
        const auto timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextDeadline - now).count() + 1;
        if (::poll(entries.data(), entries.size(), int(std::max<long long>(timeout, 0))) < 0 &&
            errno != EINTR)
            continue;
        if (entries[0].revents) {
            char drain[64];
            while (::read(mWakePipe[0], drain, sizeof drain) > 0) {
            }
        }

        now = Clock::now();
        std::vector<Waiting> stillWaiting;
        stillWaiting.reserve(mWaiting.size());
        for (size_t i = 0; i < mWaiting.size(); ++i) {
            Waiting& waiting = mWaiting[i];
            if (entries[i + 1].revents) {
                switch (waiting.Client->Advance()) {
                case Connection::State::Ready:
                    dispatch(std::move(waiting.Client));
                    continue;
                case Connection::State::Closed:
                    continue;
                case Connection::State::Waiting:
                    setDeadline(waiting, now);
                    break;
                }
            }
            if (now < waiting.Deadline)
                stillWaiting.push_back(std::move(waiting));
        }
        mWaiting.swap(stillWaiting);
    }
}

} // namespace TessavinBundleWeb
