#include "bundle/system_info.h"

#include <nlohmann/json.hpp>

namespace TessavinBundle {

QString UserAgentFor(const Platform::SystemVersion& system, const QString& architecture) {
    // The bundle version is formatted with one decimal: 1 -> "1.0".
    return QStringLiteral("Mozilla/5.0 (") + system.text + QStringLiteral("; ") + architecture +
           QStringLiteral(") TessavinBundle/") + QString::number(double(BundleVersion), 'f', 1);
}

std::string SystemDataFor(const Platform::SystemVersion& system) {
    // The run time the host was built with is Qt: the number is major + minor / 100, so that
    // releases order correctly as decimals (6.4 -> 6.04, 6.10 -> 6.10); the text is the full release.
    const double runtimeNumber = QT_VERSION_MAJOR + QT_VERSION_MINOR / 100.0;
    nlohmann::ordered_json data;
    data["name"] = "TessavinBundle";
    data["version"] = BundleVersion;
    data["vemoVersionNumber"] = runtimeNumber;
    data["vemoVersionString"] = QT_VERSION_STR;
    nlohmann::ordered_json os;
    os["platform"] = Platform::PlatformCode();
    os["versionMajor"] = system.major;
    os["versionMinor"] = system.minor;
    os["versionPatch"] = system.patch;
    os["versionBuild"] = system.build.toStdString();
    os["versionString"] = system.text.toStdString();
    os["cpu"] = Platform::ProcessorCode();
    os["arch"] = Platform::ArchitectureCode();
    data["system"] = os;
    return data.dump();
}

QString CurrentUserAgent() {
    return UserAgentFor(Platform::RunningSystemVersion(), Platform::ArchitectureText());
}

std::string CurrentSystemData() {
    return SystemDataFor(Platform::RunningSystemVersion());
}

} // namespace TessavinBundle
