#pragma once
// The part of a file an HTTP "Range" field asks for (RFC 9110, one range of bytes).

#include <optional>
#include <string_view>

#include <QtGlobal>

namespace TessavinBundle {

struct ByteRange {
    enum class Kind {
        Whole,         // no range, or one the server may ignore (another unit, several ranges)
        Part,          // First..Last, both inside the file
        Unsatisfiable, // starts at or past the end: 416
    };
    Kind Is = Kind::Whole;
    qint64 First = 0;
    qint64 Last = -1;

    qint64 Length() const { return Last - First + 1; }

    // field: the Range field's value, nullopt when the request has none; size: the file's.
    static ByteRange Of(std::optional<std::string_view> field, qint64 size);
};

} // namespace TessavinBundle
