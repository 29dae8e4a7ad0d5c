// The child application started and stopped with the "open" and "kill" command lines,
// run through the standard shell.
#include "platform/child_process.h"

#include <QProcess>

namespace TessavinBundle::Platform {

namespace {
// The shell gets this long to run a command line; "open" returns as soon as it has started
// the child, "kill" at once.
constexpr int ShellTimeoutMs = 10000000;

void runShell(const QString& command) {
    QProcess shell;
    shell.setProgram(QStringLiteral("/bin/sh"));
    shell.setArguments({QStringLiteral("-c"), command});
    shell.setStandardOutputFile(QProcess::nullDevice());
    shell.setStandardErrorFile(QProcess::nullDevice());
    shell.start();
    shell.waitForFinished(ShellTimeoutMs);
}
} // namespace

ChildStart StartChild(const QString& executable, const QStringList& arguments, const QByteArray&,
                      const std::vector<HandedSocket>&) {
    // "open" passes no descriptors to the program it starts, so neither a launch secret nor the
    // listening sockets can travel with it: the child starts without them (SecretHandedOver and
    // SocketsHandedOver stay false), the caller keeps the bundle identifier as the shared key,
    // and the child binds its ports itself, which the caller then proves (ProveListener).
    runShell(Shell::OpenCommand(executable, arguments));
    return {};
}

bool CanHandOverSockets() {
    return false;
}

bool ChildHasEnded(const ChildStart&) {
    // "open" hands the child to the system; whether it still runs is not known here.
    return false;
}

void StopChild(const ChildStart&) {
    // "open" hands the child to the system, which keeps no process of ours to signal; the
    // "kill" command line below reaches it.
}

void StopChildren(const QString& executable) {
    runShell(Shell::KillCommand(executable));
}

} // namespace TessavinBundle::Platform
