#include <cstdio>
#include <cstring>
#include <exception>

#include "app.h"
#include "app_settings.h"
#include "app_version.h"
#include "bundle/dev_mode.h"

int main(int argc, char** argv) {
    // Answered before any window system is touched, so it works without a display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s (build %lld)\n", App::Name, AppVersionText, AppBuildNumber);
        return 0;
    }
    App app(argc, argv);
    // --dev: the child runs from the project's child/ folder as it stands, the page reloads when a
    // file under its www/ changes, and the data stay apart from the installed application's.
    const QString id = QString::fromLatin1(MainWindow::BundleIdentifier);
    try {
        app.DevelopmentFolder = TessavinBundle::DevelopmentMode::ChildFolderFrom(
            app.arguments(), QString::fromUtf8(AppDevelopmentChildFolder));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    // One running instance per user: a second start brings the first one's windows forward.
    if (!app.EnsureSingleInstance(
            app.DevelopmentFolder.isEmpty() ? id : TessavinBundle::DevelopmentMode::DataName(id)))
        return app.HandOverExitCode();
    return app.exec();
}
