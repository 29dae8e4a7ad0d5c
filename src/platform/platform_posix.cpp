// POSIX pieces shared by Linux and macOS.
#include "platform/platform.h"

#include <QSocketNotifier>
#include <QSysInfo>

#include <csignal>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace TessavinBundle::Platform {

namespace {
// Both ends of the socket pair made by OnTerminationRequest. The signal handler writes into index
// 0 and the event loop reads from index 1; both stay -1 until then.
int signalPipe[2] = {-1, -1};

void onSignal(int number) {
    // Only async-signal-safe work here: the event loop does the rest.
    const char byte = char(number);
    // The signal number goes as one byte. The read side ignores its value, so any of the three
    // signals leads to the same callback.
    [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
}
} // namespace

QString FormatVersionText(const QString& systemName, const SystemVersion& version) {
    return QStringLiteral("%1 %2.%3.%4 (%5)")
        .arg(systemName)
        .arg(version.major)
        .arg(version.minor)
        .arg(version.patch)
        .arg(version.build);
}

QString ArchitectureText() {
#if defined(Q_PROCESSOR_X86_64)
    return QStringLiteral("x86_64");
#elif defined(Q_PROCESSOR_ARM_64)
    return QStringLiteral("arm64");
#else
    return QSysInfo::buildCpuArchitecture();
#endif
}

qint64 ProcessorCode() {
#if defined(Q_PROCESSOR_ARM)
    return 2;
#else
    return 1;
#endif
}

qint64 ArchitectureCode() {
#if defined(Q_PROCESSOR_ARM_64)
    return 2;
#else
    return 1;
#endif
}

void SystemLog(int levelCode, const QString& line) {
    // levelCode 1002 gives priority 2, LOG_CRIT. Codes below 1000 clamp to LOG_EMERG and codes
    // above 1007 to LOG_DEBUG.
    const int priority = qBound(LOG_EMERG, levelCode - 1000, LOG_DEBUG);
    // On Linux the journal picks syslog(3) up; the identity is the program's own name.
    syslog(LOG_USER | priority, "%s", line.toUtf8().constData());
}

void OnTerminationRequest(QObject* context, std::function<void()> onTerminate) {
    // The pair is made once and later calls reuse it. When socketpair fails, no handler is
    // installed and the signals keep their default action.
    if (signalPipe[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    // Owned by context, so the notifier and its connection go away with it.
    auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [callback = std::move(onTerminate)] {
        char byte = 0;
        // Draining the byte keeps the notifier from firing again for the same signal.
        [[maybe_unused]] const auto got = ::read(signalPipe[1], &byte, 1);
        callback();
    });

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls the signal interrupts instead of failing them with EINTR.
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigaction(number, &action, nullptr);
}

} // namespace TessavinBundle::Platform
