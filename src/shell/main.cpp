#include <cstdio>
#include <cstring>

#include "core/version.h"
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
    // A second start hands over to the running demo: a second child would share its data folder.
    if (!app.EnsureSingleInstance(QString::fromLatin1(windowMain::BundleIdentifier)))
        return 0;
    return app.exec();
}
