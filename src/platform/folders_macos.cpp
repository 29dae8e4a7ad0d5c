#include "platform/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace TessavinBundle::Platform {

QString ApplicationDataFolder() {
    // ~/Library/Application Support
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString ResourcesFolder() {
    return ResourcesFolderOf(QCoreApplication::applicationDirPath());
}

QString ResourcesFolderOf(const QString& executableFolder) {
    if (executableFolder.isEmpty())
        return {};
    // In an application bundle, <name>.app/Contents/MacOS/<exe>: <name>.app/Contents/Resources.
    // The shape of the path decides, not what exists: a bundle whose resources are missing must
    // say so rather than take a "resources" folder that happens to lie beside it.
    const QString folder = QDir::cleanPath(executableFolder);
    const QStringList parts = folder.split(QLatin1Char('/'));
    const qsizetype n = parts.size();
    if (n >= 3 && parts[n - 1] == QLatin1String("MacOS") && parts[n - 2] == QLatin1String("Contents") &&
        parts[n - 3].endsWith(QLatin1String(".app")) && parts[n - 3].size() > 4)
        return QDir::cleanPath(folder + QStringLiteral("/../Resources"));
    // A plain build: bin/resources beside the executable, as on Linux.
    return QDir(executableFolder).filePath(QStringLiteral("resources"));
}

QString StandardFolderPath(StandardFolder folder) {
    const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    switch (folder) {
    case StandardFolder::ApplicationData:
        return ApplicationDataFolder();
    case StandardFolder::Desktop:
        return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    case StandardFolder::Documents:
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    case StandardFolder::Home:
        return home;
    case StandardFolder::Library:
        return home + QStringLiteral("/Library");
    case StandardFolder::Preferences:
        return home + QStringLiteral("/Library/Preferences");
    case StandardFolder::Fonts:
        return QStandardPaths::writableLocation(QStandardPaths::FontsLocation);
    case StandardFolder::Temporary:
        return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    case StandardFolder::Downloads:
        return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    case StandardFolder::SharedApplicationData:
        return QStringLiteral("/Library/Application Support");
    case StandardFolder::SharedDocuments:
        return QStringLiteral("/Users/Shared");
    case StandardFolder::SharedPreferences:
        return QStringLiteral("/Library/Preferences");
    case StandardFolder::SharedDesktop:
        return {};
    }
    return {};
}

} // namespace TessavinBundle::Platform
