#pragma once
// The host's POST bodies, checked and turned into the line of JSON text a page gets.

#include <cstddef>
#include <optional>
#include <string>

namespace TessavinBundleWeb {

// Copying and writing out a JSON value recurse once per level of nesting, so a body nested
// tens of thousands deep would overflow the stack. No message of the host comes near this.
constexpr int MaxJsonDepth = 1000;

// Spare room a body should have beyond its bytes (reserve size + BodyPadding while receiving
// it): the fast check reads a little past the end, and without the room it copies the body.
constexpr size_t BodyPadding = 64;

// A message {"name": text, "data": value}, as one line with just those two keys in that
// order; nullopt when the body is not JSON of that form or nests deeper than MaxJsonDepth.
// A body already in that form (the host writes its messages so) comes back as it is.
std::optional<std::string> MessageLine(std::string body);

// The host's system data: a JSON object, as one line.
std::optional<std::string> SystemDataLine(const std::string& body);

} // namespace TessavinBundleWeb
