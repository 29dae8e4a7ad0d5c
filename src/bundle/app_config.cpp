#include "bundle/app_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "core/json_parameters.h"

namespace TessavinBundle {

void LoadApplicationConfig(const QString& applicationFolder, std::optional<Json>& config) {
    if (applicationFolder.isEmpty())
        throw BundleError(QStringLiteral("Unable to locate user path."));

    const QString path = QDir(applicationFolder).filePath(QStringLiteral("application.json"));
    if (!QFileInfo::exists(path)) {
        if (!config)
            config = Json::object();
        return;
    }

    QByteArray text = QByteArrayLiteral("{}");
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray content = file.readAll();
        if (file.error() == QFileDevice::NoError)
            text = content;
    }

    Json parsed = Json::parse(text.constBegin(), text.constEnd(), nullptr, /*allow_exceptions=*/false);
    // The host reads members of an object only; any other top level is as unusable as bad syntax.
    if (parsed.is_discarded() || !parsed.is_object())
        throw BundleError(QStringLiteral("Malformed application configuration data detected."));
    config = std::move(parsed);
}

qint64 InstalledVersion(const std::optional<Json>& config) {
    if (!config || !config->is_object())
        return 0;
    const auto it = config->find("version");
    if (it == config->end())
        return 0;
    // "2" and 2.0 are version 2, as the platform reads a number given as text; a value that
    // spells no number at all counts as no version.
    try {
        return Parameters::ToInteger(*it, "version");
    } catch (const MalformedRequest&) {
        return 0;
    }
}

namespace {
bool saysTrue(const std::optional<Json>& config, const char* key) {
    if (!config || !config->is_object())
        return false;
    const auto it = config->find(key);
    return it != config->end() && it->is_boolean() && it->get<bool>();
}
} // namespace

bool WantsLaunchSecret(const std::optional<Json>& config) {
    return saysTrue(config, "launchSecret");
}

bool TakesListeningSockets(const std::optional<Json>& config) {
    return saysTrue(config, "listenSockets");
}

} // namespace TessavinBundle
