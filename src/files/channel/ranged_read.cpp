/*
 * Answer opens the file and measures the Range field against its size. It then writes the head
 * alone through an empty-body serializer. sendBytes streams the chosen bytes straight to the
 * socket in pieces of ChannelPieceBytes and checks the file's size before sending each piece.
 */
#include "files/channel/ranged_read.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/asio/write.hpp>

#include <QElapsedTimer>
#include <QUrl>

#include "core/log.h"
#include "files/byte_range.h"
#include "files/channel_fields.h"
#include "files/type_by_name.h"
#include "platform/file_stream.h"

namespace TessavinBundle {

namespace http = boost::beast::http;

bool RangedRead::Answer(ChannelExchange& exchange, const QString& nativePath, bool keepAlive) {
    std::optional<Platform::ReadableFile> file;
    try {
        // Opened before any head is written, so a failure to open can still be answered with the
        // file services' status.
        file.emplace(nativePath);
    } catch (const IOError& error) {
        return exchange.Fail(ChannelFailure::Of(error), keepAlive);
    }
    const qint64 size = file->Size();
    const ByteRange range = ByteRange::Of(exchange.Field(http::field::range), size);
    // A range past the end gets a 416 with a JSON body, and its Content-Range gives only the
    // file's size.
    if (range.Is == ByteRange::Kind::Unsatisfiable) {
        Json body = Json::object();
        body["result"] = false;
        body["errorMessage"] = "The range starts past the end of the file.";
        return exchange.Answer(HttpStatus::range_not_satisfiable, keepAlive, body,
                               {{http::field::content_range, "bytes */" + std::to_string(size)}});
    }
    const bool part = range.Is == ByteRange::Kind::Part;
    // 11 is beast's way of writing HTTP/1.1.
    http::response<http::empty_body> head{part ? HttpStatus::partial_content : HttpStatus::ok, 11};
    exchange.AddCors(head.base());
    head.set(http::field::content_type, TypeByName().Of(nativePath).toStdString());
    head.set(http::field::accept_ranges, "bytes");
    head.set(http::field::cache_control, "no-store");
    head.set(ChannelFields::ActualPathHeader, QUrl::toPercentEncoding(nativePath, "/").toStdString());
    if (part)
        head.set(http::field::content_range, "bytes " + std::to_string(range.First) + "-" +
                                                 std::to_string(range.Last) + "/" + std::to_string(size));
    // An empty file sends no bytes, whatever range was asked for.
    const qint64 length = size == 0 ? 0 : range.Length();
    head.content_length(quint64(length));
    head.keep_alive(keepAlive);
    http::response_serializer<http::empty_body> serializer{head};
    QElapsedTimer sending;
    sending.start();
    boost::system::error_code error;
    // Once the head has gone, no error status can follow it, so any later failure returns false
    // and the connection closes.
    http::write_header(exchange.Socket, serializer, error);
    if (error || !sendBytes(exchange, *file, nativePath, range.First, length, size))
        return false;
    qCDebug(logFiles, "File channel: sent %lld bytes in %lld ms", static_cast<long long>(length),
            static_cast<long long>(sending.elapsed()));
    return keepAlive;
}

bool RangedRead::sendBytes(ChannelExchange& exchange, const Platform::ReadableFile& file,
                           const QString& nativePath, qint64 first, qint64 length, qint64 size) {
    std::vector<char> piece(ChannelPieceBytes);
    qint64 at = first;
    qint64 left = length;
    // For example, first 100 and length 250 with pieces of 100 read 100 bytes at 100, 100 at 200
    // and 50 at 300.
    while (left > 0) {
        const qsizetype count =
            file.ReadAt(piece.data(), qsizetype(std::min<qint64>(left, qint64(piece.size()))), at);
        // The file shrank, or grew, since its length was promised: the answer is cut short.
        if (count == 0 || file.CurrentSize() != size) {
            qCWarning(logFiles, "File channel: %s changed while it was read; the transfer is cut short",
                      qPrintable(nativePath));
            return false;
        }
        boost::system::error_code error;
        // Blocks until all count bytes are written, so the page's reading sets the pace and one
        // piece's buffer is all that is held.
        boost::asio::write(exchange.Socket, boost::asio::buffer(piece.data(), size_t(count)), error);
        if (error)
            return false;
        at += count;
        left -= count;
    }
    return true;
}

} // namespace TessavinBundle
