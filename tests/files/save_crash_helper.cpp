// A process that saves as the host does and is then killed in the middle, for the tests of what a
// save that never finished leaves behind.
//   stage PATH BYTES           starts a save in pieces of BYTES bytes, says "staged" and waits
//   in-place PATH BYTES LIMIT [JOURNAL]
//                              saves BYTES bytes into PATH (written in place), and is stopped once
//                              the file reaches LIMIT bytes: says "stuck" and waits there; with
//                              JOURNAL, the journal of in-place saves is kept in that folder
// Either waits until it is killed.
#include <QByteArray>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "core/errors.h"
#include "platform/file_stream.h"

namespace {

void say(const char* text) {
    (void)!::write(STDOUT_FILENO, text, std::strlen(text));
}

[[noreturn]] void waitForTheEnd() {
    for (;;)
        ::pause();
}

// The write that would take the file past the limit: the process stops in the middle of it.
void stuck(int) {
    say("stuck\n");
    waitForTheEnd();
}

} // namespace

int main(int argc, char** argv) {
    using TessavinBundle::Platform::FileReplacement;
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s stage|in-place PATH BYTES [LIMIT]\n", argv[0]);
        return 2;
    }
    const QByteArray mode = argv[1];
    const QString path = QString::fromLocal8Bit(argv[2]);
    const qsizetype bytes = qsizetype(std::atoll(argv[3]));
    try {
        if (mode == "in-place" && argc > 5)
            TessavinBundle::Platform::StartSaveJournal(QString::fromLocal8Bit(argv[5]));
        FileReplacement save(path);
        const QByteArray piece(1 << 20, 'n');
        for (qsizetype written = 0; written < bytes; written += piece.size())
            save.Write(piece.constData(), std::min(piece.size(), bytes - written));
        if (mode == "stage") {
            say("staged\n");
            waitForTheEnd();
        }
        if (mode != "in-place" || argc < 5)
            return 2;
        std::signal(SIGXFSZ, stuck);
        const rlimit limit{rlim_t(std::atoll(argv[4])), rlim_t(std::atoll(argv[4]))};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 3;
        save.Commit();
        say("done\n");
        waitForTheEnd();
    } catch (const TessavinBundle::IOError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
