/*
 * Linux side of the platform layer. It reads the kernel release for the system version and answers
 * the platform code, key and resources folder. It maps each standard folder to a Qt writable
 * location or to the first absolute XDG search folder, and reads a file's birth time through
 * statx. Each function stands alone and keeps no state between calls.
 */
#include "platform/file_system.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

namespace TessavinBundle::Platform {

SystemVersion RunningSystemVersion() {
    SystemVersion version;
    utsname name{};
    // When uname fails, the version stays all zeros and its build and text stay empty.
    if (uname(&name) != 0)
        return version;
    // The kernel release, e.g. "6.1.0-18-amd64": three numbers, then the distribution's build.
    const QString release = QString::fromLocal8Bit(name.release);
    // Minor and patch are optional. A release "5.15-rc2" matches 5 and 15, and the absent third
    // group gives an empty capture whose toLongLong is 0.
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

qint64 PlatformCode() {
    return 2;
}

QString PlatformKey() {
    return QStringLiteral("linux");
}

QString ApplicationDataFolder() {
    // $XDG_DATA_HOME, or ~/.local/share when it is not set.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString ResourcesFolder() {
    const QString dir = QCoreApplication::applicationDirPath();
    if (dir.isEmpty())
        return {};
    // Resources sit in a "resources" folder beside the executable: /opt/app/bin gives
    // /opt/app/bin/resources.
    return QDir(dir).filePath(QStringLiteral("resources"));
}

namespace {
// The first folder of an XDG search path such as $XDG_DATA_DIRS, or the standard's default.
QString firstSearchFolder(const char* variable, const QString& fallback) {
    const QString value = qEnvironmentVariable(variable);
    // Empty entries are dropped and relative ones skipped, so "rel::/usr/share/" yields
    // "/usr/share" without its trailing slash.
    for (const QString& folder : value.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(folder))
            return QDir::cleanPath(folder);
    return fallback;
}
} // namespace

QString StandardFolderPath(StandardFolder folder) {
    switch (folder) {
    case StandardFolder::ApplicationData:
        return ApplicationDataFolder();
    case StandardFolder::Desktop:
        return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    case StandardFolder::Documents:
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    case StandardFolder::Home:
        return QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    case StandardFolder::Preferences:
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    case StandardFolder::Fonts:
        return QStandardPaths::writableLocation(QStandardPaths::FontsLocation);
    case StandardFolder::Temporary:
        return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    case StandardFolder::SharedApplicationData:
        return firstSearchFolder("XDG_DATA_DIRS", QStringLiteral("/usr/local/share"));
    case StandardFolder::SharedPreferences:
        return firstSearchFolder("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg"));
    // Linux has no per-user library folder and no desktop or documents shared by all users.
    case StandardFolder::Library:
    case StandardFolder::SharedDesktop:
    case StandardFolder::SharedDocuments:
        return {};
    }
    // Reached only for a value outside the enumeration.
    return {};
}

qint64 BirthTimeMsecs(const QByteArray& nativePath, bool followLinks) {
    struct statx status {};
    const int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    // Gives -1 both when statx fails and when the file system reports no birth time, which statx
    // shows by leaving STATX_BTIME out of stx_mask.
    if (::statx(AT_FDCWD, nativePath.constData(), flags, STATX_BTIME, &status) != 0 ||
        !(status.stx_mask & STATX_BTIME))
        return -1;
    // Milliseconds since the epoch: tv_sec 12 and tv_nsec 345678901 give 12000 + 345 = 12345.
    return qint64(status.stx_btime.tv_sec) * 1000 + status.stx_btime.tv_nsec / 1000000;
}

} // namespace TessavinBundle::Platform
