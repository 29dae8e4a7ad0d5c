#pragma once
// An httplib server (plain, or TLS when handed an SSLServer) serving from a thread of its own
// on a loopback port until it is stopped or destroyed. Routes are added to Http() before
// Start().

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <QString>
#include <QUrl>
#include <httplib.h>

namespace TessavinBundle::Testing {

class LoopbackServer {
public:
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : mServer(std::move(server)) {}
    ~LoopbackServer() { Stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& Http() { return *mServer; }

    // Binds a free port of host (or the given port) and serves on it. Returns once the server
    // accepts connections: stop() reaches only a server whose accept loop has begun, and one
    // stopped before that would serve on for ever. False when the port could not be bound.
    bool Start(const std::string& host = "127.0.0.1", int port = 0) {
        if (mThread.joinable())
            throw std::logic_error("the loopback server is already serving");
        Port = port == 0 ? mServer->bind_to_any_port(host.c_str())
                         : (mServer->bind_to_port(host.c_str(), port) ? port : -1);
        if (Port <= 0)
            return false;
        mThread = std::thread([this] { mServer->listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!mServer->is_running()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the loopback server's accept loop never began");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void Stop() {
        if (!mThread.joinable())
            return;
        mServer->stop();
        mThread.join();
    }

    QString Url(const QString& path = QString(), const QString& scheme = QStringLiteral("http")) const {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(Port).arg(path);
    }

    int Port = 0;

private:
    std::unique_ptr<httplib::Server> mServer;
    std::thread mThread;
};

} // namespace TessavinBundle::Testing
