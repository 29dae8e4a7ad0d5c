#pragma once
// The file channel's fields and bounds, shared by ByteChannel and its parts in files/channel/
// (which must not include ByteChannel back).

namespace TessavinBundle {

struct ChannelFields {
    // The field a request carries the secret in.
    static constexpr const char* SecretHeader = "X-TessavinBundle-Secret";
    // The field a save announces its size in, for the free-space check.
    static constexpr const char* SizeHeader = "X-TessavinBundle-Size";
    // The field a read and a save report the native path in (percent-encoded UTF-8).
    static constexpr const char* ActualPathHeader = "X-TessavinBundle-Actual-Path";
    // A save whose pieces stop coming for this long is dropped, its hidden file removed.
    static constexpr int IdleSaveSeconds = 120;
    // A connection that sends no whole request head within this long of its start, or of the end
    // of its last answer, is closed: an idle connection holds no place another needs.
    static constexpr int HeaderSeconds = 5;
    // Connections served at once, and from any one address: a page opens a handful, and one
    // address holding many leaves room for the page's own.
    static constexpr int MaxConnections = 256;
    static constexpr int MaxConnectionsPerPeer = 32;
};

} // namespace TessavinBundle
