/*
 * Turns the arguments after the program name into Options: "--help" or "-h" may appear anywhere
 * and any number of times, each of the three valued flags at most once, and anything else raises
 * UsageError. The checks that need the whole line, a port given and two different ports, run after
 * the loop and are skipped when help was asked for, so "--help" alone succeeds with Port still 0.
 */
#include "command_line.h"

#include <charconv>

namespace TessavinBundleWeb {

namespace {

// from_chars must use up all of text, so "80x" stops early and fails, "" fails, "-5" parses but
// fails the range check, and "70000" is out of range.
int parsePort(const std::string& argument, const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 1 || value > 65535)
        throw UsageError("invalid port in \"" + argument + "\": expected a number from 1 to 65535");
    return value;
}

// size_t is unsigned, so from_chars rejects "-1" outright, and a number too large for size_t gives
// result_out_of_range; 0 is refused separately.
size_t parseByteCount(const std::string& argument, const std::string& text) {
    size_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value == 0)
        throw UsageError("invalid byte count in \"" + argument + "\": expected a positive whole number");
    return value;
}

// A text shorter than prefix compares unequal, so "--port" without "=" falls through to the
// unknown-argument error.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

Options ParseCommandLine(const std::vector<std::string>& arguments) {
    static const std::string PortPrefix = "--port=";
    static const std::string SecurePortPrefix = "--secureport=";
    static const std::string BacklogPrefix = "--backlogbytes=";
    Options options;
    bool havePort = false;
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            options.ShowHelp = true;
        } else if (startsWith(argument, PortPrefix)) {
            // Port is a plain int with 0 as its default, so a separate flag records whether it was
            // given; the other two flags use their optional's emptiness for the same check.
            if (havePort)
                throw UsageError("\"--port=\" given more than once");
            options.Port = parsePort(argument, argument.substr(PortPrefix.size()));
            havePort = true;
        } else if (startsWith(argument, SecurePortPrefix)) {
            if (options.SecurePort)
                throw UsageError("\"--secureport=\" given more than once");
            options.SecurePort = parsePort(argument, argument.substr(SecurePortPrefix.size()));
        } else if (startsWith(argument, BacklogPrefix)) {
            if (options.BacklogBytes)
                throw UsageError("\"--backlogbytes=\" given more than once");
            options.BacklogBytes = parseByteCount(argument, argument.substr(BacklogPrefix.size()));
        } else {
            throw UsageError("unknown argument \"" + argument + "\"");
        }
    }
    if (options.ShowHelp)
        return options;
    if (!havePort)
        throw UsageError("missing \"--port=N\"");
    // Only checked when "--secureport=" was given; for example "--port=8080 --secureport=8080" is
    // refused.
    if (options.SecurePort && *options.SecurePort == options.Port)
        throw UsageError("\"--port=\" and \"--secureport=\" name the same port");
    return options;
}

std::string UsageText(const std::string& programName) {
    return "usage: " + programName +
           " --port=N [--secureport=M] [--backlogbytes=B]\n"
           "Serves the page over HTTP on 127.0.0.1:N and, with --secureport, over HTTPS on "
           "127.0.0.1:M.\n"
           "The messages waiting for all pages together keep at most B bytes (default 512 MiB); "
           "beyond that the oldest go.\n";
}

} // namespace TessavinBundleWeb
