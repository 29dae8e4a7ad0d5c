/*
 * Runs posted jobs on a growing set of threads sharing one mutex-guarded queue. Post adds a thread
 * when queued jobs outnumber idle workers. Each work loop takes jobs until Stop clears the queue
 * and joins the threads.
 */
#include "worker_pool.h"

#include <algorithm>

namespace TessavinBundleWeb {

WorkerPool::WorkerPool(size_t maxThreads, size_t readyThreads) : mMaxThreads(maxThreads) {
    // The lock is held while threads start, so each new work loop blocks on the mutex until the
    // constructor is done.
    std::lock_guard lock(mMutex);
    while (mThreads.size() < std::min(readyThreads, mMaxThreads))
        mThreads.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    Stop();
}

void WorkerPool::Post(std::function<void()> job) {
    {
        std::lock_guard lock(mMutex);
        if (mStopping)
            return;
        mJobs.push_back(std::move(job));
        // For example, with two idle workers and a third job queued, 3 > 2 starts a thread if
        // mMaxThreads allows.
        if (mJobs.size() > mIdle && mThreads.size() < mMaxThreads)
            mThreads.emplace_back([this] { work(); });
    }
    mWake.notify_one();
}

void WorkerPool::Stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
        dropped.swap(mJobs);
        // The threads are swapped out, so a second Stop, such as the destructor's, finds none to
        // join.
        threads.swap(mThreads);
    }
    mWake.notify_all();
    dropped.clear(); // outside the lock: a job's captures may take a while to release
    for (std::thread& thread : threads)
        thread.join();
}

void WorkerPool::work() {
    std::unique_lock lock(mMutex);
    for (;;) {
        ++mIdle;
        mWake.wait(lock, [this] { return mStopping || !mJobs.empty(); });
        --mIdle;
        if (mStopping)
            return;
        std::function<void()> job = std::move(mJobs.front());
        mJobs.pop_front();
        lock.unlock();
        job();
        // The job's captures are released before the lock is taken again.
        job = nullptr;
        lock.lock();
    }
}

} // namespace TessavinBundleWeb
