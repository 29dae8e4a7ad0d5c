// A stand-in child application for tests. Serves plain HTTP on 127.0.0.1 at --port=N and
// behaves as TESSAVINBUNDLE_FAKE_CHILD says:
//   ok (default)  answers 200 with a small page titled "Fake Child"
//   404           answers every request with 404
//   silent        never listens; waits to be stopped
//   exit          ends at once with code 3
// Each start appends "<pid>\t<working folder>\t<arguments...>" to TESSAVINBUNDLE_FAKE_CHILD_LOG,
// then "\tsecret=<text>" when a launch secret was handed over (read from the descriptor that
// TESSAVINBUNDLE_LAUNCH_SECRET_FD names).
#include <httplib.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {
httplib::Server* server = nullptr;
volatile std::sig_atomic_t stopRequested = 0;

void onTerminate(int) {
    stopRequested = 1;
}
} // namespace

int main(int argc, char** argv) {
    const char* modeText = std::getenv("TESSAVINBUNDLE_FAKE_CHILD");
    const std::string mode = modeText ? modeText : "ok";

    if (const char* log = std::getenv("TESSAVINBUNDLE_FAKE_CHILD_LOG")) {
        std::ofstream out(log, std::ios::app);
        char folder[4096] = {};
        out << ::getpid() << '\t' << (::getcwd(folder, sizeof folder) ? folder : "?");
        for (int i = 1; i < argc; ++i)
            out << '\t' << argv[i];
        if (const char* fd = std::getenv("TESSAVINBUNDLE_LAUNCH_SECRET_FD")) {
            std::string secret;
            char buffer[256];
            ssize_t got;
            while ((got = ::read(std::atoi(fd), buffer, sizeof buffer)) > 0)
                secret.append(buffer, size_t(got));
            ::close(std::atoi(fd));
            out << "\tsecret=" << secret;
        }
        out << '\n';
    }
    if (mode == "exit")
        return 3;

    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--port=", 0) == 0)
            port = std::atoi(arg.c_str() + 7);
    }

    std::signal(SIGTERM, onTerminate);
    std::signal(SIGINT, onTerminate);
    if (mode == "silent") {
        while (!stopRequested)
            ::usleep(20000);
        return 0;
    }

    httplib::Server http;
    server = &http;
    const int status = mode == "404" ? 404 : 200;
    http.Get("/.*", [status](const httplib::Request& request, httplib::Response& response) {
        response.status = status;
        response.set_content(
            "<!doctype html><html><head><title>Fake Child</title></head><body><p>Fake child for " +
                request.get_header_value("User-Agent") + "</p></body></html>",
            "text/html");
    });
    std::thread watcher([&] {
        while (!stopRequested)
            ::usleep(20000);
        http.stop();
    });
    if (port <= 0 || !http.listen("127.0.0.1", port)) {
        stopRequested = 1;
        watcher.join();
        return 2;
    }
    stopRequested = 1;
    watcher.join();
    return 0;
}
