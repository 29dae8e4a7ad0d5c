#include "files/byte_range.h"

#include <charconv>

namespace TessavinBundle {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Digits only, no sign, no blanks; nullopt for anything else or a number past qint64.
std::optional<qint64> number(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    qint64 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

} // namespace

ByteRange ByteRange::Of(std::optional<std::string_view> field, qint64 size) {
    ByteRange whole{Kind::Whole, 0, size - 1};
    if (!field)
        return whole;
    std::string_view text = trimmed(*field);
    constexpr std::string_view Unit = "bytes=";
    // A field the server does not understand is ignored, as the rules allow: the whole file.
    if (text.size() < Unit.size() || text.substr(0, Unit.size()) != Unit)
        return whole;
    text = trimmed(text.substr(Unit.size()));
    // Several ranges would need a multipart answer; the whole file is a valid answer to them.
    if (text.find(',') != std::string_view::npos)
        return whole;
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos)
        return whole;
    const std::string_view from = trimmed(text.substr(0, dash));
    const std::string_view to = trimmed(text.substr(dash + 1));
    if (from.empty()) {
        // The last n bytes.
        const auto suffix = number(to);
        if (!suffix)
            return whole;
        if (*suffix == 0 || size == 0)
            return {Kind::Unsatisfiable, 0, -1};
        return {Kind::Part, size - std::min(*suffix, size), size - 1};
    }
    const auto first = number(from);
    const auto last = to.empty() ? std::optional<qint64>(size - 1) : number(to);
    if (!first || !last)
        return whole;
    if (*first >= size)
        return {Kind::Unsatisfiable, 0, -1};
    if (*last < *first)
        return whole;
    return {Kind::Part, *first, std::min(*last, size - 1)};
}

} // namespace TessavinBundle
