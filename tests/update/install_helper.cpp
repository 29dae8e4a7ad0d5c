// Installs a child as the host does and stops dead at a chosen step until it is killed:
//   ARCHIVE APPLICATION_FOLDER PAUSE_AT            an update; PAUSE_AT is "staged", "swapped"
//                                                  or an entry's name
//   --shipped RESOURCES APPLICATION_FOLDER N        the shipped child; pauses at its Nth item
#include <cstdio>
#include <cstring>

#include <QString>

#include <unistd.h>

#include "bundle/child_install.h"
#include "update/archive.h"

namespace {
[[noreturn]] void pauseForever() {
    std::printf("paused\n");
    std::fflush(stdout);
    for (;;)
        ::pause();
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[1], "--shipped") == 0)) {
        std::fprintf(stderr,
                     "usage: %s ARCHIVE APPLICATION_FOLDER PAUSE_AT\n"
                     "       %s --shipped RESOURCES APPLICATION_FOLDER N\n",
                     argv[0], argv[0]);
        return 2;
    }
    try {
        if (argc == 5) {
            const int pauseAt = std::atoi(argv[4]);
            int items = 0;
            TessavinBundle::InstallShippedChild(QString::fromLocal8Bit(argv[2]),
                                                QString::fromLocal8Bit(argv[3]), QStringLiteral("web"),
                                                QStringLiteral("linux"), [&] {
                                                    if (++items == pauseAt)
                                                        pauseForever();
                                                    return false;
                                                });
        } else {
            const QString pauseAt = QString::fromLocal8Bit(argv[3]);
            TessavinBundle::InstallArchive(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]),
                                           {}, [&](const QString& step) {
                                               if (step == pauseAt)
                                                   pauseForever();
                                           });
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("installed\n");
    return 0;
}
