#pragma once
// Threads for serving requests, started as the work needs them, up to a maximum.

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
    explicit WorkerPool(size_t maxThreads);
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
