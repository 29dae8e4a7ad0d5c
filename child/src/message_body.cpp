#include "message_body.h"

#include <cstring>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace TessavinBundleWeb {

using Json = nlohmann::ordered_json;

static_assert(BodyPadding >= simdjson::SIMDJSON_PADDING);

namespace {

// The body as JSON; discarded when it is not JSON or nests deeper than MaxJsonDepth.
Json parseBounded(const std::string& body) {
    bool tooDeep = false;
    // Values beyond the bound are not kept (the parser itself needs no stack per level).
    Json value = Json::parse(
        body,
        [&tooDeep](int depth, Json::parse_event_t event, Json&) {
            if (depth >= MaxJsonDepth &&
                (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start))
                tooDeep = true;
            return !tooDeep;
        },
        false);
    return tooDeep ? Json(Json::value_t::discarded) : value;
}

enum class Shape {
    // Already the page's line: sent on as it came.
    PageLine,
    // To be rewritten, or not judged here: the full parse decides.
    Undecided,
};

bool hasLineBreak(const std::string& text) {
    return std::memchr(text.data(), '\n', text.size()) || std::memchr(text.data(), '\r', text.size());
}

// A message body is checked at several hundred megabytes a second, without building a value
// of its own: copying a file's content into a value and writing it out again was most of a
// large message's time here. Whatever this check does not take (numbers beyond 64 bits, a
// body it has no memory for, anything not in the page's form) goes to the full parse, which
// has the last word.
Shape messageShape(const std::string& body) {
    simdjson::dom::parser parser;
    if (parser.allocate(body.size(), MaxJsonDepth) != simdjson::SUCCESS)
        return Shape::Undecided;
    // Reads the body in place when it has the spare room (see BodyPadding).
    simdjson::dom::element root;
    // It counts a level more than the full parse for some bodies, never one less, so what it
    // takes is within the bound and what it finds too deep the full parse judges.
    const simdjson::error_code error = parser.parse(body).get(root);
    simdjson::dom::object message;
    if (error != simdjson::SUCCESS || root.get(message) != simdjson::SUCCESS || message.size() != 2)
        return Shape::Undecided;
    auto field = message.begin();
    if (field.key() != "name" || !field.value().is_string() || (++field).key() != "data")
        return Shape::Undecided;
    // A line break would end the event's data line early; JSON allows it only between tokens.
    return hasLineBreak(body) ? Shape::Undecided : Shape::PageLine;
}

} // namespace

std::optional<std::string> MessageLine(std::string body) {
    const Shape shape = messageShape(body);
    if (shape == Shape::PageLine)
        return body;
    Json message = parseBounded(body);
    body = std::string();
    if (message.is_discarded() || !message.is_object())
        return std::nullopt;
    const auto name = message.find("name");
    const auto data = message.find("data");
    if (name == message.end() || !name->is_string() || data == message.end())
        return std::nullopt;
    Json line;
    line["name"] = std::move(*name);
    line["data"] = std::move(*data);
    message = Json();
    return line.dump();
}

std::optional<std::string> SystemDataLine(const std::string& body) {
    const Json data = parseBounded(body);
    if (data.is_discarded() || !data.is_object())
        return std::nullopt;
    return data.dump();
}

} // namespace TessavinBundleWeb
