/*
 * Builds how the host identifies itself: the user agent text, optionally followed by the
 * application's own name and version as a product token, and the JSON system data for the session
 * handshake. The Current functions read the running system's version and architecture and pass
 * them to the For functions.
 */
#include "bundle/user_agent.h"

#include <QList>
#include <nlohmann/json.hpp>

namespace TessavinBundle {

QString UserAgentFor(const Platform::SystemVersion& system, const QString& architecture) {
    // The bundle version is formatted with one decimal: 1 -> "1.0".
    return QStringLiteral("Mozilla/5.0 (") + system.text + QStringLiteral("; ") + architecture +
           QStringLiteral(") TessavinBundle/") + QString::number(double(BundleVersion), 'f', 1);
}

namespace {

// Keeps letters, digits, '-', '.' and '_' and turns each other code point into one '-', so "My
// App/2" becomes "My-App-2" and a space or slash cannot split the product token.
QString productToken(const QString& text) {
    QString token;
    for (const char32_t character : text.toUcs4()) {
        const bool kept = (character >= U'a' && character <= U'z') ||
                          (character >= U'A' && character <= U'Z') ||
                          (character >= U'0' && character <= U'9') || character == U'-' ||
                          character == U'.' || character == U'_';
        // Only kept characters reach the char16_t cast, and they are all ASCII, so the cast never
        // cuts a code point.
        token += kept ? QChar(char16_t(character)) : QLatin1Char('-');
    }
    return token;
}

} // namespace

QString UserAgentWithApp(const QString& hostUserAgent, const QString& appName, const QString& appVersion) {
    // If either part is empty, the host's agent is returned unchanged; "Notes" and "2.1" append "
    // Notes/2.1".
    if (appVersion.isEmpty() || appName.isEmpty())
        return hostUserAgent;
    return hostUserAgent + QLatin1Char(' ') + productToken(appName) + QLatin1Char('/') +
           productToken(appVersion);
}

std::string SystemDataFor(const Platform::SystemVersion& system) {
    // The run time the host was built with is Qt: the number is major + minor / 100, so that
    // releases order correctly as decimals (6.4 -> 6.04, 6.10 -> 6.10); the text is the full release.
    const double runtimeNumber = QT_VERSION_MAJOR + QT_VERSION_MINOR / 100.0;
    // ordered_json keeps keys in insertion order, so the dump lists them as written here.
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
