// A host that starts a child from a short-lived thread, prints the child's pid once that
// thread is gone and then waits to be killed. Used to check that the child does not outlive a host killed
// outright. With --ignore-term it is instead a child that ignores SIGTERM and waits to be killed.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QStringList>

#include "platform/child_process.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    if (std::strcmp(argv[1], "--ignore-term") == 0) {
        std::signal(SIGTERM, SIG_IGN);
        for (;;)
            ::pause();
    }
    TessavinBundle::Platform::ChildStart started;
    // The starting thread ends right away, as the loader thread does after loading.
    long startingThread = 0;
    std::thread([&] {
        startingThread = ::syscall(SYS_gettid);
        started = TessavinBundle::Platform::StartChild(QString::fromLocal8Bit(argv[1]),
                                                       {QStringLiteral("--port=0")});
    }).join();
    // The pid is printed once the kernel has let go of the thread: whatever its end sends the
    // child has been sent by then.
    const std::string task = "/proc/self/task/" + std::to_string(startingThread);
    for (int i = 0; i < 1000 && ::access(task.c_str(), F_OK) == 0; ++i)
        ::usleep(1000);
    std::printf("%lld\n", static_cast<long long>(started.ProcessId));
    std::fflush(stdout);
    for (;;)
        ::pause();
}
