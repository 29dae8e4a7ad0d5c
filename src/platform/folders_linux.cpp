#include "platform/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace TessavinBundle::Platform {

QString ApplicationDataFolder() {
    // $XDG_DATA_HOME, or ~/.local/share when it is not set.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString ResourcesFolder() {
    return ResourcesFolderOf(QCoreApplication::applicationDirPath());
}

QString ResourcesFolderOf(const QString& executableFolder) {
    if (executableFolder.isEmpty())
        return {};
    return QDir(executableFolder).filePath(QStringLiteral("resources"));
}

namespace {
// The first folder of an XDG search path such as $XDG_DATA_DIRS, or the standard's default.
QString firstSearchFolder(const char* variable, const QString& fallback) {
    const QString value = qEnvironmentVariable(variable);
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
    // XDG_DOWNLOAD_DIR of the user's folders, else ~/Downloads.
    case StandardFolder::Downloads:
        return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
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
    return {};
}

} // namespace TessavinBundle::Platform
