#include "platform/desktop_open.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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
// closed by the exec, that the program has started. The system has no close_range: every
// number up to the limit on open descriptors.
void markAboveStandardStreamsCloseOnExec() {
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : rlim_t(OPEN_MAX);
    for (rlim_t fd = 3; fd < last; ++fd)
        ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
}

} // namespace

QStringList InstallerPackageTypes() {
    return {QStringLiteral("pkg"), QStringLiteral("dmg")};
}

OpenCommand DesktopOpenCommand(const QString& file) {
    // open(1) hands the file to Launch Services and exits with 0 once an application took it.
    QString program = QStandardPaths::findExecutable(QStringLiteral("open"));
    if (program.isEmpty() && QFileInfo::exists(QStringLiteral("/usr/bin/open")))
        program = QStringLiteral("/usr/bin/open");
    return {program, {file}, QStringLiteral("open")};
}

void InheritStandardStreamsOnly(QProcess& process) {
    process.setChildProcessModifier(markAboveStandardStreamsCloseOnExec);
}

QString StartDetached(const QString& program, const QStringList& arguments) {
    std::vector<QByteArray> texts{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        texts.push_back(argument.toUtf8());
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
    // Every descriptor is closed in the new process except the ones named here.
    int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0)
        error = posix_spawn_file_actions_addinherit_np(&actions, 1);
    if (error == 0)
        error = posix_spawn_file_actions_addinherit_np(&actions, 2);
    if (error == 0)
        error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0)
        error = posix_spawnattr_setsigdefault(&attributes, &all);
    if (error == 0)
        error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETSID |
                                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
