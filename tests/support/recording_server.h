#pragma once
// An httplib server on a free loopback port that records every POST it receives: a stand-in
// for the child's message address.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QString>
#include <QUrl>
#include <httplib.h>

namespace TessavinBundle::Testing {

class RecordingServer {
public:
    struct Received {
        std::string Path;
        std::string Body;
        httplib::Headers Headers;
    };

    explicit RecordingServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : mServer(std::move(server)) {
        mServer->Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            const int index = Arrived++;
            const int inside = ++mInside;
            MostAtOnce = std::max(MostAtOnce.load(), inside);
            if (BeforeAnswer)
                BeforeAnswer(index);
            {
                std::lock_guard lock(mLock);
                mReceived.push_back({request.path, request.body, request.headers});
            }
            --mInside;
            response.status = Status;
            if (Status / 100 == 3)
                response.set_header("Location", "/elsewhere");
            if (Status != 204)
                response.set_content("{\"ignored\":true}", "application/json");
        });
        // As the child does: without it the answer's body waits behind the client's delayed
        // acknowledgement, some 40 ms per message.
        mServer->set_tcp_nodelay(true);
        Port = mServer->bind_to_any_port("127.0.0.1");
        mThread = std::thread([this] { mServer->listen_after_bind(); });
        while (!mServer->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~RecordingServer() {
        mServer->stop();
        mThread.join();
    }

    QUrl Url(const QString& scheme = QStringLiteral("http"),
             const QString& path = "/tessavinbundle/s1") const {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(Port).arg(path));
    }
    std::vector<Received> Requests() const {
        std::lock_guard lock(mLock);
        return mReceived;
    }
    // The latest request received, without copying the others; empty before the first.
    std::optional<Received> Last() const {
        std::lock_guard lock(mLock);
        if (mReceived.empty())
            return std::nullopt;
        return mReceived.back();
    }

    int Port = 0;
    std::atomic<int> Status{200};
    std::atomic<int> Arrived{0};
    std::atomic<int> MostAtOnce{0};
    // Runs inside the handler before the request is recorded; set before the first request.
    std::function<void(int index)> BeforeAnswer;

private:
    std::unique_ptr<httplib::Server> mServer;
    std::thread mThread;
    mutable std::mutex mLock;
    std::vector<Received> mReceived;
    std::atomic<int> mInside{0};
};

} // namespace TessavinBundle::Testing
