#pragma once
// A file's bytes as the answer to a GET: the whole file, or the one range its Range field asks
// for (206; 416 for a range past the end), sent in pieces at the pace the page takes them, with
// the native path in ChannelFields::ActualPathHeader. A file that grows or shrinks while it is sent
// is cut short, which the page sees as a failed transfer, never as a complete one.

#include <QString>

#include "files/channel/channel_exchange.h"

namespace TessavinBundle {

namespace Platform {
class ReadableFile;
}

class RangedRead {
public:
    // Answers the exchange's request with the file at nativePath. False when the connection must
    // close.
    static bool Answer(ChannelExchange& exchange, const QString& nativePath, bool keepAlive);

private:
    // length bytes from first, of a file of size bytes.
    static bool sendBytes(ChannelExchange& exchange, const Platform::ReadableFile& file,
                          const QString& nativePath, qint64 first, qint64 length, qint64 size);
};

} // namespace TessavinBundle
