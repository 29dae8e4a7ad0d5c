#include "platform/desktop_open.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/log.h"

extern char** environ;

namespace TessavinBundle::Platform {

namespace {

// Runs in the new process between fork and exec, so only async-signal-safe calls. The
// descriptors are marked close-on-exec rather than closed: QProcess learns from one of them,
// closed by the exec, that the program has started.
void markAboveStandardStreamsCloseOnExec() {
    if (::syscall(SYS_close_range, 3u, ~0u, 0x4u /* CLOSE_RANGE_CLOEXEC */) == 0)
        return;
    // Kernels before 5.11: every number up to the limit on open descriptors.
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : rlim_t(65536);
    for (rlim_t fd = 3; fd < last; ++fd)
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
}

} // namespace

QStringList InstallerPackageTypes() {
    return {QStringLiteral("deb"), QStringLiteral("rpm")};
}

OpenCommand DesktopOpenCommand(const QString& file) {
    // xdg-open finds the desktop's handler and reports in its exit status whether one took the
    // file; it is looked up on PATH as the desktop session sets it.
    return {QStandardPaths::findExecutable(QStringLiteral("xdg-open")), {file}, QStringLiteral("xdg-open")};
}

void InheritStandardStreamsOnly(QProcess& process) {
    process.setChildProcessModifier(markAboveStandardStreamsCloseOnExec);
}

QString StartDetached(const QString& program, const QStringList& arguments) {
    std::vector<QByteArray> texts{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Its own session, so that the terminal's signals to the host do not reach it; no signal
    // blocked or ignored because the host does so.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    pid_t pid = 0;
    int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Closes every descriptor from 3 up in the new process (close_range, or a walk of
    // /proc/self/fd where the kernel lacks it). Without it, nothing starts.
    if (error == 0)
        error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (error == 0)
        error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0)
        error = posix_spawnattr_setsigdefault(&attributes, &all);
    if (error == 0)
        error = posix_spawnattr_setflags(&attributes,
                                         POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (error == 0)
        error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return QString::fromLocal8Bit(std::strerror(error));
    // Reaped when it ends, by a waiter of its own: no zombie, and no claim on SIGCHLD that Qt's
    // processes rely on.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

bool OpenWithDesktop(const QString& target) {
    const OpenCommand command = DesktopOpenCommand(target);
    if (command.Program.isEmpty()) {
        qCWarning(logBundle).noquote()
            << QStringLiteral("%1 was not opened: there is no %2 on PATH").arg(target, command.Name);
        return false;
    }
    const QString error = StartDetached(command.Program, command.Arguments);
    if (!error.isEmpty())
        qCWarning(logBundle).noquote() << QStringLiteral("%1 was not opened: %2 could not be started: %3")
                                              .arg(target, command.Name, error);
    return error.isEmpty();
}

} // namespace TessavinBundle::Platform
