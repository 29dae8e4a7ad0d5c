// On Linux the kernel lists listening sockets with their inodes in /proc/net/tcp and tcp6, and
// a process's open sockets as "socket:[inode]" links in /proc/<pid>/fd. Another user's
// descriptors cannot be read, which is fine: only the child's own are looked at.
#include "platform/listener_owner.h"
#include "platform/process_family.h"

#include <QByteArray>
#include <QFile>

#include <set>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace TessavinBundle::Platform {

namespace {

constexpr const char* ListenState = "0A";

// Local addresses (as /proc/net writes them) that take connections to 127.0.0.1. The kernel
// writes each 32-bit word in the host's byte order; this host is little-endian like every
// system this file is built for.
bool acceptsLoopback(const QByteArray& address) {
    static const QByteArray v4[] = {"0100007F", "00000000"};
    static const QByteArray v6[] = {
        "00000000000000000000000000000000", // ::
        "0000000000000000FFFF00000100007F", // ::ffff:127.0.0.1
    };
    for (const auto& a : v4)
        if (address == a)
            return true;
    for (const auto& a : v6)
        if (address == a)
            return true;
    return false;
}

// The inodes of the sockets listening so that they take connections to 127.0.0.1:port.
std::vector<quint64> listenersOn(quint16 port) {
    std::vector<quint64> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Read at once: the kernel makes the text as it is read, and a short read loop of our
        // own would see rows from two moments.
        const QList<QByteArray> rows = file.readAll().split('\n');
        for (qsizetype i = 1; i < rows.size(); ++i) {
            const QList<QByteArray> fields = rows[i].simplified().split(' ');
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (fields.size() < 10 || fields[3] != ListenState)
                continue;
            const qsizetype colon = fields[1].lastIndexOf(':');
            if (colon < 0)
                continue;
            bool ok = false;
            const uint localPort = fields[1].mid(colon + 1).toUInt(&ok, 16);
            if (!ok || localPort != port || !acceptsLoopback(fields[1].left(colon)))
                continue;
            const quint64 inode = fields[9].toULongLong(&ok);
            if (ok)
                found.push_back(inode);
        }
    }
    return found;
}

// The process and every process below it: a child may leave the listening to a process of its own.
std::set<pid_t> familyOf(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents; // (pid, parent)
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0')
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            // "pid (name) state ppid ...": the name may hold blanks and parentheses.
            const qsizetype close = text.lastIndexOf(')');
            if (close < 0)
                continue;
            const QList<QByteArray> rest = text.mid(close + 2).split(' ');
            if (rest.size() < 2)
                continue;
            parents.emplace_back(pid_t(pid), pid_t(rest[1].toLong()));
        }
        ::closedir(proc);
    }
    return WithDescendants({root}, parents);
}

// The socket inodes among the descriptors of pid.
std::set<quint64> socketsOf(pid_t pid) {
    std::set<quint64> sockets;
    char folder[64];
    std::snprintf(folder, sizeof folder, "/proc/%d/fd", int(pid));
    DIR* fds = ::opendir(folder);
    if (!fds)
        return sockets;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        // Looked up beside the open folder: no path of our own to build.
        char target[128];
        const ssize_t length = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        unsigned long long inode = 0;
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1)
            sockets.insert(quint64(inode));
    }
    ::closedir(fds);
    return sockets;
}

} // namespace

ListenerProof ProveListener(const ChildStart& child, const QString&, quint16 port) {
    if (child.ProcessId <= 0)
        return {PortListener::Unknown, 0};
    const std::vector<quint64> listeners = listenersOn(port);
    if (listeners.empty())
        return {PortListener::Nobody, 0};
    std::set<quint64> owned;
    for (const pid_t pid : familyOf(pid_t(child.ProcessId)))
        owned.merge(socketsOf(pid));
    for (const quint64 inode : listeners)
        if (!owned.count(inode))
            return {PortListener::Stranger, inode};
    return {PortListener::Child, listeners.front()};
}

} // namespace TessavinBundle::Platform
