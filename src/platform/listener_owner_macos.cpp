// On macOS the child is started through "open", so its process id is not known: the processes
// running the child's file (what "lsof -t" finds) and their descendants are the child's family.
// libproc lists their descriptors and tells, for each socket, whether it listens and where.
// Compiled on macOS only; not tested on this project's machines.
#include "platform/listener_owner.h"
#include "platform/process_family.h"

#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>

#include <set>
#include <utility>
#include <vector>

namespace TessavinBundle::Platform {

namespace {

std::vector<pid_t> allProcesses() {
    const int bytes = proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
    if (bytes <= 0)
        return {};
    std::vector<pid_t> pids(size_t(bytes) / sizeof(pid_t) + 16);
    const int got = proc_listpids(PROC_ALL_PIDS, 0, pids.data(), int(pids.size() * sizeof(pid_t)));
    pids.resize(got > 0 ? size_t(got) / sizeof(pid_t) : 0);
    return pids;
}

std::set<pid_t> familyOf(const QString& executable) {
    const QByteArray target = executable.toUtf8();
    std::vector<std::pair<pid_t, pid_t>> parents;
    std::set<pid_t> family;
    for (const pid_t pid : allProcesses()) {
        if (pid <= 0)
            continue;
        proc_bsdinfo info{};
        if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) == sizeof info)
            parents.emplace_back(pid, pid_t(info.pbi_ppid));
        char path[PROC_PIDPATHINFO_MAXSIZE];
        if (proc_pidpath(pid, path, sizeof path) > 0 && target == path)
            family.insert(pid);
    }
    return WithDescendants(std::move(family), parents);
}

bool takesLoopback(const in_sockinfo& in) {
    if (in.insi_vflag & INI_IPV4) {
        const in_addr_t address = ntohl(in.insi_laddr.ina_46.i46a_addr4.s_addr);
        return address == INADDR_ANY || address == INADDR_LOOPBACK;
    }
    const in6_addr& address = in.insi_laddr.ina_6;
    return IN6_IS_ADDR_UNSPECIFIED(&address) || IN6_IS_ADDR_V4MAPPED(&address);
}

// The listening sockets of pid on the port, as (socket identity) values.
void listenersOf(pid_t pid, quint16 port, std::set<quint64>& into) {
    const int bytes = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (bytes <= 0)
        return;
    std::vector<proc_fdinfo> fds(size_t(bytes) / sizeof(proc_fdinfo) + 8);
    const int got = proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), int(fds.size() * sizeof(proc_fdinfo)));
    fds.resize(got > 0 ? size_t(got) / sizeof(proc_fdinfo) : 0);
    for (const auto& fd : fds) {
        if (fd.proc_fdtype != PROX_FDTYPE_SOCKET)
            continue;
        socket_fdinfo info{};
        if (proc_pidfdinfo(pid, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info) != sizeof info)
            continue;
        if (info.psi.soi_kind != SOCKINFO_TCP)
            continue;
        const auto& tcp = info.psi.soi_proto.pri_tcp;
        if (tcp.tcpsi_state != TSI_S_LISTEN || ntohs(quint16(tcp.tcpsi_ini.insi_lport)) != port ||
            !takesLoopback(tcp.tcpsi_ini))
            continue;
        into.insert(quint64(info.psi.soi_pcb));
    }
}

} // namespace

ListenerProof ProveListener(const ChildStart&, const QString& executable, quint16 port) {
    // Another user's descriptors cannot be listed here, so a stranger shows as a connection that
    // is answered while no process of the family listens: the caller sees Nobody and keeps
    // waiting, and an answer is counted only while the family holds the port.
    std::set<quint64> family;
    for (const pid_t pid : familyOf(executable))
        listenersOf(pid, port, family);
    if (family.empty())
        return {PortListener::Nobody, 0};
    return {PortListener::Child, *family.begin()};
}

} // namespace TessavinBundle::Platform
