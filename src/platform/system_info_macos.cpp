/*
 * Reads the running macOS version and build through sysctl, and gives this platform's fixed code,
 * key and sandbox answer.
 */
#include "platform/system_info.h"

#include <QStringList>

#include <sys/sysctl.h>

namespace TessavinBundle::Platform {

namespace {
QString sysctlText(const char* name) {
    size_t size = 0;
    // The first call only asks for the size, which counts the ending NUL; a failure or zero size
    // gives an empty text.
    if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0)
        return {};
    QByteArray buffer(static_cast<qsizetype>(size), '\0');
    if (sysctlbyname(name, buffer.data(), &size, nullptr, 0) != 0)
        return {};
    return QString::fromUtf8(buffer.constData());
}
} // namespace

SystemVersion RunningSystemVersion() {
    SystemVersion version;
    // A missing number reads as 0: "14.2" gives 14, 2 and 0, and a failed read gives all zeros.
    const QStringList parts = sysctlText("kern.osproductversion").split(QLatin1Char('.'));
    version.major = parts.value(0).toLongLong();
    version.minor = parts.value(1).toLongLong();
    version.patch = parts.value(2).toLongLong();
    version.build = sysctlText("kern.osversion");
    version.text = FormatVersionText(QStringLiteral("macOS"), version);
    return version;
}

bool WebEngineSandboxRefusesUser() {
    // The macOS sandbox runs for every user.
    return false;
}

qint64 PlatformCode() {
    return 0;
}

QString PlatformKey() {
    return QStringLiteral("macos");
}

} // namespace TessavinBundle::Platform
