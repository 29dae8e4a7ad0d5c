#pragma once
// An httplib server on a free loopback port that records every POST it receives: a stand-in
// for the child's message address.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QUrl>
#include <httplib.h>

#include "support/loopback_server.h"

namespace TessavinBundle::Testing {

class RecordingServer {
public:
    struct Received {
        std::string Path;
        std::string Body;
        httplib::Headers Headers;
    };

    explicit RecordingServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : mLoop(std::move(server)) {
        mLoop.Http().Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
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
        mLoop.Http().set_tcp_nodelay(true);
        mLoop.Start();
        Port = mLoop.Port;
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
    mutable std::mutex mLock;
    std::vector<Received> mReceived;
    std::atomic<int> mInside{0};
    // Last: it stops serving before the handler's state above goes.
    LoopbackServer mLoop;
};

} // namespace TessavinBundle::Testing
