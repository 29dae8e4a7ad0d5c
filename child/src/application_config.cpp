/*
 * Reads the child's JSON settings file whole into memory and parses it without exceptions. It then
 * turns the result into an ApplicationConfig, raising ConfigError for any unreadable, malformed or
 * incomplete file.
 */
#include "application_config.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace TessavinBundleWeb {

ApplicationConfig LoadApplicationConfig(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        throw ConfigError("cannot read " + file.string());
    std::ostringstream text;
    text << stream.rdbuf();
    if (stream.bad())
        throw ConfigError("cannot read " + file.string());

    // Passing false turns off parse exceptions, so invalid JSON comes back as a discarded value,
    // which the next check reports.
    const nlohmann::json config = nlohmann::json::parse(text.str(), nullptr, false);
    if (config.is_discarded() || !config.is_object())
        throw ConfigError(file.string() + " is not a JSON object");
    const auto identifier = config.find("bundleIdentifier");
    if (identifier == config.end() || !identifier->is_string() || identifier->get<std::string>().empty())
        throw ConfigError(file.string() + " has no text \"bundleIdentifier\"");
    const auto launchSecret = config.find("launchSecret");
    // A missing or non-boolean launchSecret, such as the string "true", leaves the flag false.
    return {identifier->get<std::string>(),
            launchSecret != config.end() && launchSecret->is_boolean() && launchSecret->get<bool>()};
}

} // namespace TessavinBundleWeb
