#pragma once
// Handing a file to the desktop: which file types its package installer takes, and the command
// that opens a file with the application the desktop associates with its type. One .cpp per OS.

#include <QString>
#include <QStringList>

namespace TessavinBundle::Platform {

// The file types (extensions without the dot, in small letters) that this desktop hands to a
// package installer: the only kinds of host update that are downloaded and opened by default.
QStringList InstallerPackageTypes();

struct OpenCommand {
    // Empty when the system has no opener.
    QString Program;
    QStringList Arguments;
    // For the log: the opener's usual name ("xdg-open").
    QString Name;
};
// The command that opens file with its application; it exits with 0 only once it did.
OpenCommand DesktopOpenCommand(const QString& file);

} // namespace TessavinBundle::Platform
