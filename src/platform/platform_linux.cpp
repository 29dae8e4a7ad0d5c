#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>

#include <sys/utsname.h>
#include <syslog.h>

namespace TessavinBundle::Platform {

SystemVersion RunningSystemVersion() {
    SystemVersion version;
    utsname name{};
    if (uname(&name) != 0)
        return version;
    // The kernel release, e.g. "6.1.0-18-amd64": three numbers, then the distribution's build.
    const QString release = QString::fromLocal8Bit(name.release);
    static const QRegularExpression numbers(QStringLiteral("^(\\d+)(?:\\.(\\d+))?(?:\\.(\\d+))?"));
    const auto match = numbers.match(release);
    if (match.hasMatch()) {
        version.major = match.captured(1).toLongLong();
        version.minor = match.captured(2).toLongLong();
        version.patch = match.captured(3).toLongLong();
    }
    // The build designation is the full kernel release text: it names the exact kernel build.
    version.build = release;
    version.text = QStringLiteral("Linux %1.%2.%3 (%4)")
                       .arg(version.major)
                       .arg(version.minor)
                       .arg(version.patch)
                       .arg(version.build);
    return version;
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

qint64 PlatformCode() { return 2; }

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

QString PlatformKey() { return QStringLiteral("linux"); }

QString ApplicationDataFolder() {
    // $XDG_DATA_HOME, or ~/.local/share when it is not set.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString ResourcesFolder() {
    const QString dir = QCoreApplication::applicationDirPath();
    if (dir.isEmpty())
        return {};
    return QDir(dir).filePath(QStringLiteral("resources"));
}

void SystemLog(int levelCode, const QString& line) {
    const int priority = qBound(LOG_EMERG, levelCode - 1000, LOG_DEBUG);
    // The journal picks syslog(3) up; the identity is the program's own name.
    syslog(LOG_USER | priority, "%s", line.toUtf8().constData());
}

} // namespace TessavinBundle::Platform
