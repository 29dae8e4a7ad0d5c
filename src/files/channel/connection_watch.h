#pragma once
// What the listener's watchdog knows of one connection: when the wait it is in must end, and
// whether the connection is over. Its thread sets the deadline before each blocking read; the
// watchdog shuts down the socket of a wait that has run out, which ends the read at once.

#include <atomic>
#include <chrono>

#include <QtGlobal>

namespace TessavinBundle {

class ConnectionWatch {
public:
    static qint64 SteadyMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // The wait that starts now ends this many seconds from now.
    void Within(int seconds) { mDeadline = SteadyMs() + qint64(seconds) * 1000; }
    // Writing or working: no wait to watch.
    void Unlimited() { mDeadline = 0; }
    // True, once, when the wait has run out by now; the wait is then over.
    bool RunOut(qint64 now) {
        qint64 deadline = mDeadline;
        return deadline != 0 && deadline <= now && mDeadline.compare_exchange_strong(deadline, 0);
    }

    bool Done() const { return mDone; }
    void Finish() {
        Unlimited();
        mDone = true;
    }

private:
    std::atomic<qint64> mDeadline{0}; // steady milliseconds; 0 while it writes or works
    std::atomic<bool> mDone{false};
};

} // namespace TessavinBundle
