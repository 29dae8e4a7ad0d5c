#pragma once
// The folders the bundle and its pages find by role. One .cpp per OS.

#include <QString>

namespace TessavinBundle::Platform {

// The current user's per-user folder for application support files.
QString ApplicationDataFolder();

// The host application's resources folder, or an empty text when the platform has none.
QString ResourcesFolder();
// The resources folder of a host whose executable lies in executableFolder: what ResourcesFolder
// answers for the running host.
QString ResourcesFolderOf(const QString& executableFolder);

// Folders a page may name by role. A folder this platform does not have comes back empty.
enum class StandardFolder {
    ApplicationData,
    Desktop,
    Documents,
    Home,
    Library,
    Preferences,
    Fonts,
    Temporary,
    SharedApplicationData,
    SharedDesktop,
    SharedDocuments,
    SharedPreferences,
    // Where a page's downloads go; no page macro names it.
    Downloads,
};
QString StandardFolderPath(StandardFolder folder);

} // namespace TessavinBundle::Platform
