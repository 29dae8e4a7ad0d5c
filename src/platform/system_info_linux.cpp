#include "platform/system_info.h"

#include <QRegularExpression>

#include <sys/utsname.h>
#include <unistd.h>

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
    version.text = FormatVersionText(QStringLiteral("Linux"), version);
    return version;
}

bool WebEngineSandboxRefusesUser() {
    // The engine's zygote refuses a real or effective user id of 0 alike.
    return ::geteuid() == 0 || ::getuid() == 0;
}

qint64 PlatformCode() {
    return 2;
}

QString PlatformKey() {
    return QStringLiteral("linux");
}

} // namespace TessavinBundle::Platform
