// Linux: the kernel's table of TCP sockets (/proc/net/tcp, tcp6) names each socket's owner.
#include "platform/peer_user.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <unistd.h>

namespace TessavinBundle::Platform {

namespace {

// The port of an address field such as "0100007F:1F90".
std::optional<quint16> portOf(const QByteArray& address) {
    const qsizetype colon = address.lastIndexOf(':');
    if (colon < 0)
        return std::nullopt;
    bool ok = false;
    const uint port = address.mid(colon + 1).toUInt(&ok, 16);
    return ok && port <= 0xFFFF ? std::optional<quint16>(quint16(port)) : std::nullopt;
}

std::optional<uint> ownerIn(const char* table, quint16 peerPort, quint16 localPort) {
    QFile file(QString::fromLatin1(table));
    // The table is a virtual file of unknown size: read it to its end, not by its size.
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
        if (fields.size() < 8)
            continue;
        // The peer's own socket: its local end is peerPort, its remote end our port.
        if (portOf(fields[1]) != peerPort || portOf(fields[2]) != localPort)
            continue;
        bool ok = false;
        const uint uid = fields[7].toUInt(&ok);
        if (ok)
            return uid;
    }
    return std::nullopt;
}

} // namespace

std::optional<uint> LoopbackPeerUser(quint16 peerPort, quint16 localPort) {
    if (auto owner = ownerIn("/proc/net/tcp", peerPort, localPort))
        return owner;
    return ownerIn("/proc/net/tcp6", peerPort, localPort);
}

uint ProcessUser() {
    return uint(::geteuid());
}

} // namespace TessavinBundle::Platform
