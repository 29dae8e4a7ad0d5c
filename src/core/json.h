#pragma once
// The JSON type of everything that goes on the wire: keys keep the order they were written in.

#include <nlohmann/json.hpp>

namespace TessavinBundle {
using Json = nlohmann::ordered_json;
} // namespace TessavinBundle
