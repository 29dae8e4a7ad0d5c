#pragma once
// A loopback page server for demo windows in remote mode: no child is started, so the real
// load sequence, viewer and heartbeat run without one.

#include <httplib.h>

#include <QString>

#include "support/loopback_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace TessavinBundle::Testing {

// Serves a small page at "/". Heartbeats (HEAD) are answered at once; the page itself can be
// held back so that a test sees the window before its first document completes.
class PageServer {
public:
    PageServer() {
        mLoop.Http().Get("/", [this](const httplib::Request& request, httplib::Response& response) {
            if (request.method != "HEAD") {
                std::unique_lock lock(mMutex);
                mReleased.wait_for(lock, std::chrono::seconds(20), [this] { return !mHolding; });
            }
            response.set_content("<html><head><title>Shell test page</title></head><body>page</body></html>",
                                 "text/html");
        });
        // The viewer keeps its connection open; a short idle time lets the server stop quickly.
        mLoop.Http().set_keep_alive_timeout(1);
        mLoop.Start();
    }
    ~PageServer() {
        Release();
        mLoop.Stop();
    }
    QString URL() const { return mLoop.Url(); }
    void Hold() {
        std::lock_guard lock(mMutex);
        mHolding = true;
    }
    void Release() {
        {
            std::lock_guard lock(mMutex);
            mHolding = false;
        }
        mReleased.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mReleased;
    bool mHolding = false;
    LoopbackServer mLoop;
};

} // namespace TessavinBundle::Testing
