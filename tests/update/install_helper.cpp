// Installs an archive over an application folder, as the child update does, and stops dead at a
// chosen step ("staged", "swapped" or an entry's name) until it is killed.
#include <cstdio>

#include <QString>

#include <unistd.h>

#include "update/archive.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ARCHIVE APPLICATION_FOLDER PAUSE_AT\n", argv[0]);
        return 2;
    }
    const QString pauseAt = QString::fromLocal8Bit(argv[3]);
    try {
        TessavinBundle::InstallArchive(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), {},
                                       [&](const QString& step) {
                                           if (step != pauseAt)
                                               return;
                                           std::printf("paused\n");
                                           std::fflush(stdout);
                                           for (;;)
                                               ::pause();
                                       });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("installed\n");
    return 0;
}
