#include "platform/desktop_open.h"

#include <QFileInfo>
#include <QStandardPaths>

namespace TessavinBundle::Platform {

QStringList InstallerPackageTypes() {
    return {QStringLiteral("pkg"), QStringLiteral("dmg")};
}

OpenCommand DesktopOpenCommand(const QString& file) {
    // open(1) hands the file to Launch Services and exits with 0 once an application took it.
    QString program = QStandardPaths::findExecutable(QStringLiteral("open"));
    if (program.isEmpty() && QFileInfo::exists(QStringLiteral("/usr/bin/open")))
        program = QStringLiteral("/usr/bin/open");
    return {program, {file}, QStringLiteral("open")};
}

} // namespace TessavinBundle::Platform
