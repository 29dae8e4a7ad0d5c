#pragma once
// Threads for serving requests, started as the work needs them, up to a maximum, after a
// few started at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace TessavinBundleWeb {

class WorkerPool {
public:
    // readyThreads (at most maxThreads) start at once and wait for work: a thread started for
    // a request waits for its first turn on a busy machine far longer than one that is woken.
    explicit WorkerPool(size_t maxThreads, size_t readyThreads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs job on a free thread, starting one when none is free and the maximum allows;
    // otherwise it waits its turn.
    void Post(std::function<void()> job);
    // Drops the jobs that have not started and waits for the running ones.
    void Stop();

private:
    void work();

    const size_t mMaxThreads;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::function<void()>> mJobs;
    std::vector<std::thread> mThreads;
    size_t mIdle = 0;
    bool mStopping = false;
};

} // namespace TessavinBundleWeb
