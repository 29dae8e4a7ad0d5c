#include <cstdio>
#include <cstring>

#include <QDir>

#include "bundle/dev_mode.h"
#include "core/version.h"
#include "platform/folders.h"
#include "platform/system_info.h"
#include "shell/app.h"
#include "shell/window_main.h"

int main(int argc, char** argv) {
    // Answered before any window system is touched, so it works without a display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("TessavinBundle %s (build %lld)\n", TessavinBundle::VersionText,
                    static_cast<long long>(TessavinBundle::BuildNumber));
        return 0;
    }
    App app(argc, argv);
    // --dev runs the child from the folder the build places it in (a rebuild of its files reloads
    // the page), --dev=FOLDER from another; its data stay apart from an installed demo's.
    const QString id = QString::fromLatin1(windowMain::BundleIdentifier);
    try {
        app.DevelopmentFolder = TessavinBundle::DevelopmentMode::ChildFolderFrom(
            app.arguments(),
            QDir(TessavinBundle::Platform::ResourcesFolder())
                .filePath(QStringLiteral("compiled/") + TessavinBundle::Platform::PlatformKey()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    // A second start hands over to the running demo: a second child would share its data folder.
    if (!app.EnsureSingleInstance(
            app.DevelopmentFolder.isEmpty() ? id : TessavinBundle::DevelopmentMode::DataName(id)))
        return app.HandOverExitCode();
    return app.exec();
}
