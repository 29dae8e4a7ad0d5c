#include <cstdio>
#include <cstring>

#include "app.h"
#include "app_version.h"

int main(int argc, char** argv) {
    // Answered before any window system is touched, so it works without a display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s (build %lld)\n", App::Name, AppVersionText, AppBuildNumber);
        return 0;
    }
    App app(argc, argv);
    // One running instance per user: a second start brings the first one's windows forward.
    if (!app.EnsureSingleInstance(QString::fromLatin1(MainWindow::BundleIdentifier)))
        return 0;
    return app.exec();
}
