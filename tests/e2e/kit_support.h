#pragma once
// What the child kits' end-to-end suites share: processes and files of /proc, a raw socket
// client for what an HTTP library does not do, an event stream read to a count, and the launch
// secret's pipe.

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QTcpServer>

#include <string>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "totp/auth_token.h"
#include "totp/totp.h"
#include "update/child_origin.h"
#include "update/staged_install.h"

namespace TessavinBundle::Testing {

inline bool copyFile(const QString& from, const QString& to) {
    QFile::remove(to);
    return QFile::copy(from, to);
}

// Process ids of the processes whose command line names the file (a script's executable is its
// interpreter, so the process table shows the script only there).
inline QList<qint64> scriptProcesses(const QString& script) {
    QList<qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').contains(script.toUtf8()))
            found << pid;
    }
    return found;
}

// Records the child a suite placed in applicationFolder as a finished install that an update
// brought, so that a start runs it rather than the shipped demo child of the same version.
inline void recordAsUpdated(const QString& applicationFolder, qint64 version) {
    WriteChildOrigin(QFile::encodeName(applicationFolder).toStdString(), ChildOrigin::Update(version));
    MarkComplete(applicationFolder);
}

inline QString tokenFor(const QString& key) {
    return EncodeAuthToken(TOTP(key).Generate(QDateTime::currentDateTimeUtc()));
}

inline int freePort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// One line of /proc/<pid>/status, in its unit (kB for memory).
inline qint64 procStatus(qint64 pid, const QByteArray& field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    return -1;
}

inline QByteArray procFile(qint64 pid, const QString& name) {
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The sockets a process holds open.
inline int openSockets(qint64 pid) {
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    int count = 0;
    for (const QString& fd : descriptors.entryList(QDir::Files | QDir::System))
        if (QFile::symLinkTarget(descriptors.filePath(fd)).contains(QStringLiteral("socket:")))
            ++count;
    return count;
}

// A client on a plain socket, for what an HTTP library does not do: send a request a byte at a
// time, hold a connection open, see it closed.
class RawClient {
public:
    explicit RawClient(int port) : mFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        mConnected = ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(mFd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return mConnected; }
    bool Send(const std::string& text) {
        return ::send(mFd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // Takes what has come within timeoutMs; false once the server has closed the connection.
    bool Receive(int timeoutMs) {
        pollfd entry{mFd, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0)
            return true;
        char buffer[65536];
        const ssize_t got = ::recv(mFd, buffer, sizeof buffer, 0);
        if (got > 0)
            Received.append(buffer, size_t(got));
        mClosed = got <= 0;
        return !mClosed;
    }
    // Reads until the text has come (true) or the server closes or the guard time passes.
    bool ReadUntil(const std::string& text, int guardMs = 30000) {
        QElapsedTimer clock;
        clock.start();
        while (Received.find(text) == std::string::npos) {
            if (clock.elapsed() > guardMs || !Receive(200))
                return Received.find(text) != std::string::npos;
        }
        return true;
    }
    // True when the server closes the connection within the guard time; `trickle` is sent
    // whenever nothing has come for a while (a send fails once the server has closed). The
    // milliseconds it took go to `took`.
    bool WaitClosed(const std::string& trickle = {}, int guardMs = 30000, qint64* took = nullptr) {
        QElapsedTimer clock;
        clock.start();
        while (!mClosed && clock.elapsed() < guardMs) {
            if (!trickle.empty() && !Send(trickle))
                break;
            Receive(250);
        }
        if (took)
            *took = clock.elapsed();
        return mClosed || clock.elapsed() < guardMs;
    }

    std::string Received;

private:
    int mFd;
    bool mConnected = false;
    bool mClosed = false;
};

// Reads an event stream until it holds `events` events.
inline std::string readEvents(httplib::Client& http, const std::string& path, int events) {
    static const std::string Start = "\n\nid: ";
    std::string text;
    int count = 0;
    http.set_read_timeout(10, 0);
    http.Get(path, [&](const char* data, size_t length) {
        // Only what may hold a start not counted yet is searched: events may be large.
        const size_t from = text.size() >= Start.size() - 1 ? text.size() - (Start.size() - 1) : 0;
        text.append(data, length);
        for (size_t at = text.find(Start, from); at != std::string::npos; at = text.find(Start, at + 1))
            ++count;
        return count < events || text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0;
    });
    return text;
}

inline QByteArray randomSecret() {
    QByteArray bytes(32, '\0');
    for (char& byte : bytes)
        byte = char(QRandomGenerator::system()->bounded(256));
    return bytes.toHex();
}

// A pipe holding `content` with its write end closed and its read end inheritable, as the host
// hands a launch secret over.
class SecretPipe {
public:
    explicit SecretPipe(const QByteArray& content) {
        int ends[2];
        if (::pipe(ends) != 0)
            return;
        mWritten = ::write(ends[1], content.constData(), size_t(content.size())) == content.size();
        ::close(ends[1]);
        mFd = ends[0];
        struct stat info {};
        ::fstat(mFd, &info);
        Link = "pipe:[" + QByteArray::number(quint64(info.st_ino)) + "]";
    }
    ~SecretPipe() { Close(); }
    SecretPipe(const SecretPipe&) = delete;
    SecretPipe& operator=(const SecretPipe&) = delete;

    bool Ready() const { return mFd >= 0 && mWritten; }
    QString Number() const { return QString::number(mFd); }
    void Close() {
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }
    QByteArray Link; // how /proc/<pid>/fd shows a descriptor of this pipe

private:
    int mFd = -1;
    bool mWritten = false;
};

} // namespace TessavinBundle::Testing
