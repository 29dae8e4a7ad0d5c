// A stand-in child application for tests. Serves plain HTTP on 127.0.0.1 at --port=N and
// behaves as TESSAVINBUNDLE_FAKE_CHILD says:
//   ok (default)  answers 200 with a small page titled "Fake Child"
//   404           answers every request with 404
//   silent        never listens; waits to be stopped
//   exit          ends at once with code 3
// Each start appends "<pid>\t<working folder>\t<arguments...>" to TESSAVINBUNDLE_FAKE_CHILD_LOG,
// then "\tsecret=<text>" when a launch secret was handed over (read from the descriptor that
// TESSAVINBUNDLE_LAUNCH_SECRET_FD names).
// TESSAVINBUNDLE_FAKE_CHILD_HANDED_LOG receives one line per start of what was handed over:
// "fds=<open descriptors from 3 on> listen=<LISTEN_FDS> pid=<1 when LISTEN_PID is this process>
// names=<LISTEN_FDNAMES> port=<port of descriptor 3, when it listens>".
// Sockets handed over (LISTEN_FDS for this process) are served instead of binding --port; with
// TESSAVINBUNDLE_FAKE_CHILD_BIND_AFTER (a FIFO) the child binds its port only once the FIFO is
// written to, at most a few seconds later.
#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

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

// The descriptors open from 3 on, before this process opened any of its own.
std::string openDescriptors() {
    std::string list;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(fds);
        while (const dirent* entry = ::readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] == '.' || fd < 3 || fd == own)
                continue;
            list += (list.empty() ? "" : ",") + std::to_string(fd);
        }
        ::closedir(fds);
    }
    return list;
}

int listeningPort(int fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Serves a socket the host handed over: every request gets the page, then the connection closes.
void serveHanded(int listener, int status) {
    while (!stopRequested) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0)
            continue;
        std::string request;
        char buffer[4096];
        ssize_t got;
        while (request.find("\r\n\r\n") == std::string::npos &&
               (got = ::read(connection, buffer, sizeof buffer)) > 0)
            request.append(buffer, size_t(got));
        const bool head = request.rfind("HEAD ", 0) == 0;
        const std::string body =
            "<!doctype html><html><head><title>Fake Child</title></head><body><p>Fake child "
            "on a handed socket</p></body></html>";
        std::string answer = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                             "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
        if (!head)
            answer += body;
        [[maybe_unused]] const auto written = ::write(connection, answer.data(), answer.size());
        ::close(connection);
    }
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
    const char* listenFds = std::getenv("LISTEN_FDS");
    const char* listenPid = std::getenv("LISTEN_PID");
    const bool handed =
        listenFds && listenPid && std::atol(listenPid) == long(::getpid()) && std::atoi(listenFds) > 0;
    if (const char* log = std::getenv("TESSAVINBUNDLE_FAKE_CHILD_HANDED_LOG")) {
        const std::string open = openDescriptors(); // before the log's own descriptor
        std::ofstream out(log, std::ios::app);
        const char* names = std::getenv("LISTEN_FDNAMES");
        out << "fds=" << open << " listen=" << (listenFds ? listenFds : "")
            << " pid=" << (listenPid && std::atol(listenPid) == long(::getpid()) ? 1 : 0)
            << " names=" << (names ? names : "") << " port=" << listeningPort(3) << '\n';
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

    if (handed) {
        std::signal(SIGTERM, SIG_DFL);
        serveHanded(3, mode == "404" ? 404 : 200);
        return 0;
    }
    if (const char* notice = std::getenv("TESSAVINBUNDLE_FAKE_CHILD_BIND_AFTER")) {
        // A child slow to bind: it waits until the FIFO is written (or a bound passes).
        const int fd = ::open(notice, O_RDONLY | O_NONBLOCK);
        if (fd >= 0) {
            pollfd told{fd, POLLIN, 0};
            ::poll(&told, 1, 5000);
            ::close(fd);
        }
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
