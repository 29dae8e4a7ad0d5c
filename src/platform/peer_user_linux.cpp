// Linux: the kernel names each TCP socket's owner. It is asked for the one socket with the
// connection's ends (sock_diag, as ss asks); where that cannot be asked, its tables in
// /proc/net/tcp and tcp6 are read whole.
#include "platform/peer_user.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QFile>
#include <QList>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TessavinBundle::Platform {

namespace {

// One end of a TCP connection: an IPv6 address (IPv4 ones in their mapped form) and a port.
struct End {
    std::array<unsigned char, 16> Address{};
    quint16 Port = 0;
    bool operator==(const End&) const = default;
    bool IsV4() const {
        static constexpr unsigned char Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return std::memcmp(Address.data(), Prefix, sizeof Prefix) == 0;
    }
};

// The kernel's table is read in pieces, and a socket that comes or goes between two pieces may
// move a row out of them or into two: a lookup that finds no row, or two, is made again.
constexpr int TableReadings = 3;
// The kernel answers a lookup at once; this only bounds a wait that should never be.
constexpr int DiagnosisWaitMs = 1000;

std::array<unsigned char, 16> mapped(const in_addr& address) {
    std::array<unsigned char, 16> bytes{};
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, &address, 4);
    return bytes;
}

std::optional<End> endOf(const sockaddr_storage& address) {
    End end;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        end.Address = mapped(v4.sin_addr);
        end.Port = ntohs(v4.sin_port);
        return end;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(end.Address.data(), &v6.sin6_addr, 16);
        end.Port = ntohs(v6.sin6_port);
        return end;
    }
    return std::nullopt;
}

// An address field such as "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel
// writes each 32-bit word of the address as a number in the machine's own byte order, so the
// word laid down in memory as it reads gives the address's bytes in network order.
std::optional<End> parseEnd(const QByteArray& field) {
    const qsizetype colon = field.indexOf(':');
    if (colon != 8 && colon != 32)
        return std::nullopt;
    bool ok = false;
    const uint port = field.mid(colon + 1).toUInt(&ok, 16);
    if (!ok || port > 0xFFFF)
        return std::nullopt;
    End end;
    end.Port = quint16(port);
    std::array<unsigned char, 16> bytes{};
    for (qsizetype word = 0; word < colon / 8; ++word) {
        const quint32 value = field.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    if (colon == 8) {
        in_addr v4{};
        std::memcpy(&v4, bytes.data(), 4);
        end.Address = mapped(v4);
    } else {
        end.Address = bytes;
    }
    return end;
}

// Counts the rows of table whose local end is peer and remote end is ours, held by a socket
// still open in a process (an inode; a closed socket waiting out its time has none, and no
// owner either), and keeps the owner of the last. False when the table cannot be read.
bool scan(const char* table, const End& peer, const End& ours, int& found, uint& owner) {
    QFile file(QString::fromLatin1(table));
    // The table is a virtual file of unknown size: read it to its end, not by its size.
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        if (fields.size() < 10)
            continue;
        if (parseEnd(fields[1]) != peer || parseEnd(fields[2]) != ours)
            continue;
        bool ok = false;
        const qulonglong inode = fields[9].toULongLong(&ok);
        if (!ok || inode == 0)
            continue;
        const uint uid = fields[7].toUInt(&ok);
        if (!ok)
            continue;
        ++found;
        owner = uid;
    }
    return true;
}

// What the kernel says of the socket whose local end is peer and remote end ours: its owner,
// no such socket still open in a process, or nothing when it cannot be asked.
std::optional<PeerOwner> askKernel(const End& peer, const End& ours) {
    const int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link < 0)
        return std::nullopt;
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } message{};
    message.Header.nlmsg_len = sizeof message;
    message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.Header.nlmsg_flags = NLM_F_REQUEST;
    inet_diag_req_v2& request = message.Request;
    // A v4 pair is looked up as v4 whichever family the peer's socket is: the kernel keeps one
    // table of connections by their addresses.
    const bool v4 = peer.IsV4() && ours.IsV4();
    request.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(peer.Port);
    request.id.idiag_dport = htons(ours.Port);
    if (v4) {
        std::memcpy(request.id.idiag_src, peer.Address.data() + 12, 4);
        std::memcpy(request.id.idiag_dst, ours.Address.data() + 12, 4);
    } else {
        std::memcpy(request.id.idiag_src, peer.Address.data(), 16);
        std::memcpy(request.id.idiag_dst, ours.Address.data(), 16);
    }
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<PeerOwner> answer;
    alignas(nlmsghdr) char reply[8192];
    pollfd ready{link, POLLIN, 0};
    ssize_t received = -1;
    if (::sendto(link, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) == ssize_t(sizeof message) &&
        ::poll(&ready, 1, DiagnosisWaitMs) == 1)
        received = ::recv(link, reply, sizeof reply, 0);
    ::close(link);
    if (received <= 0)
        return std::nullopt;
    for (auto* header = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(header, size_t(received));
         header = NLMSG_NEXT(header, received)) {
        // An error tells nothing sure: the socket's absence and a kernel without the TCP lookup
        // both answer ENOENT. The tables decide then.
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return std::nullopt;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The lookup falls back to a listener on the port, and to a closed socket waiting out its
        // time: neither is a connection's end in some process.
        if (found->id.idiag_sport != request.id.idiag_sport ||
            found->id.idiag_dport != request.id.idiag_dport || found->idiag_state == TCP_LISTEN ||
            found->idiag_inode == 0)
            return PeerOwner{PeerOwner::NotFound, 0};
        answer = PeerOwner{PeerOwner::Found, found->idiag_uid};
        break;
    }
    return answer;
}

// The owner by the tables, read whole: exactly one open socket must have the two ends.
PeerOwner readTables(const End& peer, const End& ours) {
    for (int reading = 0; reading < TableReadings; ++reading) {
        // The peer's socket may be of either family: an IPv6 socket that reached an IPv4 address
        // stands in tcp6 with mapped addresses. Both tables are read whole, so that a second
        // match is seen rather than the first taken.
        int found = 0;
        uint owner = 0;
        const bool v4 = scan("/proc/net/tcp", peer, ours, found, owner);
        const bool v6 = scan("/proc/net/tcp6", peer, ours, found, owner);
        if (!v4 && !v6)
            break;
        if (found == 1)
            return {PeerOwner::Found, owner};
    }
    return {PeerOwner::NotFound, 0};
}

} // namespace

namespace {

// The connection's two ends: the peer's and this process's.
std::optional<std::pair<End, End>> endsOf(int descriptor) {
    sockaddr_storage local{}, remote{};
    socklen_t localSize = sizeof local, remoteSize = sizeof remote;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0)
        return std::nullopt;
    const std::optional<End> ours = endOf(local);
    const std::optional<End> peer = endOf(remote);
    if (!ours || !peer)
        return std::nullopt;
    return std::pair{*peer, *ours};
}

} // namespace

PeerOwner LoopbackPeerOwner(int descriptor) {
    const auto ends = endsOf(descriptor);
    if (!ends)
        return {PeerOwner::NotFound, 0};
    if (const auto owner = askKernel(ends->first, ends->second))
        return *owner;
    return readTables(ends->first, ends->second);
}

PeerOwner LoopbackPeerOwnerFromTables(int descriptor) {
    const auto ends = endsOf(descriptor);
    if (!ends)
        return {PeerOwner::NotFound, 0};
    return readTables(ends->first, ends->second);
}

uint ProcessUser() {
    return uint(::geteuid());
}

} // namespace TessavinBundle::Platform
