// The system-information pieces Linux and macOS share.
#include "platform/system_info.h"

#include <QSysInfo>

#include <syslog.h>

namespace TessavinBundle::Platform {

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

QString FamilyKey() {
    // Fixed when the program is built: an update built for the other family would not run here.
#if defined(Q_PROCESSOR_ARM)
    return QStringLiteral("arm");
#else
    return QStringLiteral("x86");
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
    const int priority = qBound(LOG_EMERG, levelCode - 1000, LOG_DEBUG);
    // On Linux the journal picks syslog(3) up; the identity is the program's own name.
    syslog(LOG_USER | priority, "%s", line.toUtf8().constData());
}

} // namespace TessavinBundle::Platform
