// One child update as the load sequence runs it, from the manifest fetch to the configuration
// read again, with its time and the process's memory. Driven by bench/update_bench.py.
//
//   tessavinbundle-bench-update MANIFEST_URL APPLICATION_FOLDER [PUBLIC_KEY]
// prints one JSON line: {"installed": .., "seconds": .., "config_seconds": .., "idle_rss_kib": ..,
// "peak_rss_kib": ..}; with QT_LOGGING_RULES="tessavinbundle.timing.debug=true" the update's steps
// print their "update timing:" lines on the standard error.
#include <cstdio>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "bundle/app_config.h"
#include "update/update_steps.h"

namespace {
// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    return -1;
}
} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: %s MANIFEST_URL APPLICATION_FOLDER [PUBLIC_KEY]\n", argv[0]);
        return 2;
    }
    using namespace TessavinBundle;
    std::optional<Json> config;
    LoadApplicationConfig(arguments[2], config);

    UpdateContext context;
    context.ManifestURL = arguments[1];
    context.ApplicationFolder = arguments[2];
    if (arguments.size() > 3)
        context.PublicKey = arguments[3];
    // scripts/update-server signs its releases for the demo.
    context.BundleID = QStringLiteral("com.tessavinbundle.demo");
    context.InstalledVersion = InstalledVersion(config);
    context.UserAgent = QStringLiteral("tessavinbundle-bench");
    const long idle = statusKiB("VmRSS");

    QElapsedTimer clock;
    clock.start();
    const bool installed = ApplicationUpdateIfNeeded(context, [](double) {}, {});
    const qint64 updated = clock.nsecsElapsed();
    LoadApplicationConfig(arguments[2], config);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const double configSeconds = seconds - updated / 1e9;

    std::printf("{\"installed\": %s, \"version\": %lld, \"seconds\": %.4f, \"config_seconds\": %.4f, "
                "\"idle_rss_kib\": %ld, \"peak_rss_kib\": %ld}\n",
                installed ? "true" : "false", static_cast<long long>(InstalledVersion(config)), seconds,
                configSeconds, idle, statusKiB("VmHWM"));
    return installed ? 0 : 1;
}
