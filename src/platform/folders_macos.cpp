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
    // <bundle>.app/Contents/MacOS/<exe> -> <bundle>.app/Contents/Resources
    const QString dir = QCoreApplication::applicationDirPath();
    if (dir.isEmpty())
        return {};
    return QDir(dir).filePath(QStringLiteral("../Resources"));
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
