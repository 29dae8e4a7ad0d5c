#pragma once
// Helpers of the update tests: a loopback update server, folder snapshots, the fixture
// archives and a capture of the update log.

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>

#include "core/log.h"
#include "support/loopback_server.h"

namespace TessavinBundle::Testing {

inline QString FixturePath(const QString& name) {
    return QStringLiteral(UPDATE_TEST_DATA "/") + name;
}

// What a folder holds: for every item below it, its kind, permission bits and content (or a
// link's target). Two equal snapshots mean nothing was added, removed or changed.
inline std::map<std::string, std::string> Snapshot(const QString& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> items;
    const fs::path root(folder.toStdString());
    if (!fs::exists(fs::symlink_status(root)))
        return items;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto status = it->symlink_status();
        std::string description = std::to_string(int(status.permissions())) + " ";
        if (status.type() == fs::file_type::symlink)
            description += "link " + fs::read_symlink(it->path()).string();
        else if (status.type() == fs::file_type::directory)
            description += "folder";
        else {
            QFile file(QString::fromStdString(it->path().string()));
            file.open(QIODevice::ReadOnly);
            description += "file " + file.readAll().toStdString();
        }
        items[it->path().lexically_relative(root).string()] = description;
    }
    return items;
}

// A plain or TLS loopback server on a port of its own; routes are added before Start().
class UpdateServer {
public:
    explicit UpdateServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : mLoop(std::move(server)), Http(&mLoop.Http()) {
        Http->set_logger([this](const httplib::Request& request, const httplib::Response&) {
            std::lock_guard guard(mLock);
            ++mRequests[request.path];
        });
    }
    ~UpdateServer() { Stop(); }

    // Serves on a free port of host.
    void Start(const std::string& host = "127.0.0.1") {
        mLoop.Start(host);
        Port = mLoop.Port;
    }
    void Stop() { mLoop.Stop(); }
    QString Url(const QString& path, const QString& scheme = QStringLiteral("http")) const {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(Port).arg(path);
    }
    // How many answers the server finished for path.
    int Requests(const std::string& path) {
        std::lock_guard guard(mLock);
        return mRequests[path];
    }
    // Serves a file's bytes as they are now.
    void ServeFile(const std::string& path, const QString& file, int status = 200) {
        QFile source(file);
        source.open(QIODevice::ReadOnly);
        ServeBytes(path, source.readAll().toStdString(), status);
    }
    void ServeBytes(const std::string& path, std::string body, int status = 200,
                    const std::string& type = "application/octet-stream") {
        Http->Get(path, [body, status, type](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, type.c_str());
        });
    }

    // A body without end, as far as any download should care: up to EndlessBytes in 64 KiB
    // chunks, each counted in sent once it left.
    static constexpr size_t EndlessBytes = size_t(64) << 20;
    void ServeEndless(const std::string& path, std::atomic<size_t>& sent) {
        Http->Get(path, [&sent](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [&sent](size_t offset, httplib::DataSink& sink) {
                                                      if (offset >= EndlessBytes) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      const std::string piece(64 * 1024, 'e');
                                                      if (!sink.write(piece.data(), piece.size()))
                                                          return false;
                                                      sent += piece.size();
                                                      return true;
                                                  });
        });
    }

private:
    LoopbackServer mLoop;

public:
    httplib::Server* const Http;
    int Port = 0;

private:
    std::mutex mLock;
    std::map<std::string, int> mRequests;
};

// Collects the lines of the update log category while it lives.
class UpdateLog {
public:
    UpdateLog() {
        Current() = this;
        mPrevious = qInstallMessageHandler(&UpdateLog::handle);
    }
    ~UpdateLog() {
        qInstallMessageHandler(mPrevious);
        Current() = nullptr;
    }
    QStringList Lines() {
        std::lock_guard guard(mLock);
        return mLines;
    }
    bool Has(const QString& text) { return !Lines().filter(text).isEmpty(); }

private:
    static UpdateLog*& Current() {
        static UpdateLog* current = nullptr;
        return current;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        UpdateLog* log = Current();
        if (log && context.category &&
            QLatin1String(context.category) == QLatin1String("tessavinbundle.update")) {
            std::lock_guard guard(log->mLock);
            log->mLines << message;
        }
        if (log && log->mPrevious)
            log->mPrevious(type, context, message);
    }
    std::mutex mLock;
    QStringList mLines;
    QtMessageHandler mPrevious = nullptr;
};

} // namespace TessavinBundle::Testing
