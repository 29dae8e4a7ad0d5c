#include "platform/desktop_open.h"

#include <QStandardPaths>

namespace TessavinBundle::Platform {

QStringList InstallerPackageTypes() {
    return {QStringLiteral("deb"), QStringLiteral("rpm")};
}

OpenCommand DesktopOpenCommand(const QString& file) {
    // xdg-open finds the desktop's handler and reports in its exit status whether one took the
    // file; it is looked up on PATH as the desktop session sets it.
    return {QStandardPaths::findExecutable(QStringLiteral("xdg-open")), {file}, QStringLiteral("xdg-open")};
}

} // namespace TessavinBundle::Platform
