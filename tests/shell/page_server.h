#pragma once
// A loopback page server for demo windows in remote mode: no child is started, so the real
// load sequence, viewer and heartbeat run without one.

#include <httplib.h>

#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace TessavinBundle::Testing {

// Serves a small page at "/". Heartbeats (HEAD) are answered at once; the page itself can be
// held back so that a test sees the window before its first document completes.
class PageServer {
public:
    PageServer() {
        mServer.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
            if (request.method != "HEAD") {
                std::unique_lock lock(mMutex);
                mReleased.wait_for(lock, std::chrono::seconds(20), [this] { return !mHolding; });
            }
            response.set_content("<html><head><title>Shell test page</title></head><body>page</body></html>",
                                 "text/html");
        });
        // The viewer keeps its connection open; a short idle time lets the server stop quickly.
        mServer.set_keep_alive_timeout(1);
        mPort = mServer.bind_to_any_port("127.0.0.1");
        mThread = std::thread([this] { mServer.listen_after_bind(); });
        // stop() only reaches a server that is already accepting.
        while (!mServer.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PageServer() {
        Release();
        mServer.stop();
        mThread.join();
    }
    QString URL() const { return QStringLiteral("http://127.0.0.1:%1").arg(mPort); }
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
    httplib::Server mServer;
    std::thread mThread;
    int mPort = 0;
    std::mutex mMutex;
    std::condition_variable mReleased;
    bool mHolding = false;
};

} // namespace TessavinBundle::Testing
