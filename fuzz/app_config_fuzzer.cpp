// libFuzzer harness for "application.json", which comes with the child's files (from an update
// archive, for one). The input is the file's content, read from a folder of its own as the host
// reads it. Loading may refuse (BundleError) and nothing else; what the host then reads of the
// configuration (the installed version, the launch switches) never fails, and a configuration
// that loads is an object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "bundle/app_config.h"
#include "core/errors.h"

namespace {

using namespace TessavinBundle;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "application.json: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QTemporaryDir folder;
    if (!folder.isValid())
        fail("no temporary folder");
    QFile file(QDir(folder.path()).filePath(QStringLiteral("application.json")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
        fail("the file cannot be written");
    file.close();

    std::optional<Json> config;
    try {
        LoadApplicationConfig(folder.path(), config);
    } catch (const BundleError&) {
        if (config)
            fail("a refused file left a configuration");
        return 0;
    }
    if (!config || !config->is_object())
        fail("a loaded configuration is not an object");
    InstalledVersion(config);
    WantsLaunchSecret(config);
    TakesListeningSockets(config);
    return 0;
}
