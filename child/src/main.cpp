// tessavinbundleweb: the demo child application. A local web server on 127.0.0.1 that
// serves the demo page, takes the host's messages and hands them on to the page.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "application_config.h"
#include "auth.h"
#include "command_line.h"
#include "inherited_sockets.h"
#include "launch_secret.h"
#include "server.h"
#include "session_hub.h"
#include "tls_identity.h"

namespace fs = std::filesystem;
using namespace TessavinBundleWeb;

namespace {

// Sent by a server thread whose server stopped on its own, to wake the main thread.
constexpr int ServerFailedSignal = SIGUSR1;

fs::path executableFolder() {
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0)
        throw std::runtime_error("cannot find the executable's path");
    return fs::canonical(path.c_str()).parent_path();
#else
    return fs::canonical("/proc/self/exe").parent_path();
#endif
}

bool verboseLogging() {
    const char* value = std::getenv("TESSAVINBUNDLEWEB_VERBOSE");
    return value && *value && std::string(value) != "0";
}

int fail(const std::string& message) {
    std::fprintf(stderr, "tessavinbundleweb: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // The stop signals are taken by sigwait() below and nowhere else: blocked here, before
    // any thread exists, so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, ServerFailedSignal})
        sigaddset(&stopSignals, signal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A page that goes away mid-answer must cost a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    Options options;
    try {
        options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "tessavinbundleweb: %s\n%s", error.what(), UsageText(argv[0]).c_str());
        return 2;
    }
    if (options.ShowHelp) {
        std::fputs(UsageText(argv[0]).c_str(), stdout);
        return 0;
    }

    fs::path folder;
    ApplicationConfig config;
    std::optional<TlsIdentity> identity;
    std::string sharedKey;
    try {
        folder = executableFolder();
        config = LoadApplicationConfig(folder / "application.json");
        sharedKey = config.BundleIdentifier;
        if (config.LaunchSecret) {
            if (auto secret = TakeLaunchSecret())
                sharedKey = std::move(*secret);
            else
                std::fputs("tessavinbundleweb: no launch secret was handed over (started by hand?); "
                           "the bundle identifier is the shared key\n",
                           stderr);
        }
        if (options.SecurePort)
            identity.emplace(TlsIdentity::LoadOrCreate(folder / "data" / "tls"));
    } catch (const std::exception& error) {
        return fail(error.what());
    }

    SessionHub::Limits limits;
    if (options.BacklogBytes)
        limits.TotalBacklogBytes = *options.BacklogBytes;
    SessionHub hub(limits);
    const BundleAuth auth(sharedKey);
    const ServerContext context{hub, auth, folder / "www", verboseLogging()};
    std::vector<std::unique_ptr<ChildServer>> servers;
    try {
        servers.push_back(std::make_unique<ChildServer>(context, options.Port, nullptr));
        if (identity)
            servers.push_back(std::make_unique<ChildServer>(context, *options.SecurePort, &*identity));
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    // Sockets the host opened and handed over are served as they are: the ports were the host's
    // from the draw on. A child started by hand (or on a system that cannot hand them over)
    // binds its ports itself.
    const auto inherited = TakeInheritedSockets();
    for (const auto& server : servers) {
        const auto handed = inherited.find(server->IsSecure() ? "secure" : "plain");
        if (handed != inherited.end()) {
            if (!server->Adopt(handed->second))
                return fail("cannot serve on the socket the host handed over for port " +
                            std::to_string(server->Port()));
        } else if (!server->Bind())
            return fail("cannot listen on 127.0.0.1:" + std::to_string(server->Port()) +
                        " (the port is in use or not permitted)");
        if (context.Verbose)
            std::fprintf(stderr, "tessavinbundleweb: listening on %s://127.0.0.1:%d\n",
                         server->IsSecure() ? "https" : "http", server->Port());
    }

    std::atomic<bool> stopping = false;
    std::atomic<bool> failed = false;
    std::atomic<int> finished = 0;
    std::vector<std::thread> threads;
    for (const auto& server : servers) {
        threads.emplace_back([&, server = server.get()] {
            const bool clean = server->Run();
            if (!stopping) {
                failed = true;
                std::fprintf(stderr, "tessavinbundleweb: the server on port %d stopped%s\n", server->Port(),
                             clean ? "" : " with an error");
                kill(getpid(), ServerFailedSignal); // process-wide, so that the main thread's sigwait sees it
            }
            ++finished;
        });
    }
    // A stop request that came before a server ran would be lost; signals stay pending
    // until sigwait, so wait for the servers first.
    while (finished == 0 &&
           !std::all_of(servers.begin(), servers.end(), [](const auto& s) { return s->IsRunning(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int received = 0;
    do {
        sigwait(&stopSignals, &received);
    } while (received == ServerFailedSignal && !failed);

    stopping = true;
    hub.Shutdown(); // ends the open event streams, which would otherwise hold their servers
    for (const auto& server : servers)
        server->Stop();
    for (std::thread& thread : threads)
        thread.join();
    return failed ? 1 : 0;
}
