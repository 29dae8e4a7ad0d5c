#pragma once
// Holds a server's client connections. Those waiting for a request (the TLS handshake, a
// kept-alive connection between requests, a head still coming in) wait together on one
// thread without blocking, each within a time limit; a connection whose request head is in
// goes to a worker. So clients that are slow, idle or silent cost no worker, and the host's
// own probes are answered whatever they do. Stopping closes every connection at once.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "connection.h"
#include "worker_pool.h"

namespace TessavinBundleWeb {

class ConnectionManager {
public:
    struct Limits {
        // From the connection to the end of the TLS handshake.
        std::chrono::milliseconds Handshake{5000};
        // A kept-alive connection with no request begun.
        std::chrono::milliseconds Idle{2000};
        // From a request's first byte to the end of its head.
        std::chrono::milliseconds Head{5000};
        // Connections waiting at once; a new one beyond this closes the one waiting longest.
        size_t Waiting = 512;
        size_t Workers = 64;
        // Requests with a body wait for the client while they are served; they have workers
        // of their own, so that clients sending slowly cannot take those of the others.
        size_t BodyWorkers = 64;
    };
    // Serves the request whose head is buffered (and the next ones whose heads are, while
    // they announce no body); true to keep the connection for a next request.
    using Handler = std::function<bool(Connection&)>;

    ConnectionManager(Limits limits, Handler handler);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Takes a new connection; from any thread. Closed at once after Stop().
    void Add(std::unique_ptr<Connection> connection);
    // Closes the waiting connections, makes the served ones fail, and waits for the workers.
    void Stop();

    // How many connections may wait with a file-descriptor limit of descriptors for the process,
    // which has two servers.
    static size_t WaitingFor(size_t descriptors);

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        std::shared_ptr<Connection> Client;
        Clock::time_point Since;    // came to wait (accepted, or its last request served)
        Clock::time_point Deadline; // closed when still waiting then
        bool Handshaking = false;
        bool HeadBegun = false;
    };

    void run();
    void admit(std::shared_ptr<Connection> client, Clock::time_point now);
    void setDeadline(Waiting& waiting, Clock::time_point now) const;
    void dispatch(std::shared_ptr<Connection> client);
    void wake();

    const Limits mLimits;
    const Handler mHandler;
    WorkerPool mWorkers;
    WorkerPool mBodyWorkers;
    int mWakePipe[2] = {-1, -1};

    std::mutex mMutex;
    std::vector<std::shared_ptr<Connection>> mArrived; // for the waiting thread to take in
    std::set<Connection*> mServing;
    bool mStopping = false;

    std::vector<Waiting> mWaiting; // the waiting thread's own
    std::thread mThread;
};

} // namespace TessavinBundleWeb
