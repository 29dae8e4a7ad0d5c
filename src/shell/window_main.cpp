#include "shell/window_main.h"

windowMain::windowMain() {
    setWindowTitle(QStringLiteral("TessavinBundle"));
    setMinimumSize(64, 64);
    setMaximumSize(32000, 32000);
    resize(900, 875);
}

void windowMain::Opening() {
    auto& project = Project();
    project.BundleID = QString::fromLatin1(BundleIdentifier);
    project.ExecutableName = QStringLiteral("tessavinbundleweb");
    project.UpdateURL = QString::fromLatin1(UpdateAddress);
    project.RememberPosition = true;
    project.RememberSize = true;
}
