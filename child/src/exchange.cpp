/*
 * Turns the request a Connection has parsed into a method, a decoded path and a raw query, and
 * writes the answer back over that connection. Each answer except Continue's starts in head(),
 * which sets the status, the version and the connection headers, and decides mCloses; fixed-length
 * answers then go through send(), and streamed ones go out as chunks. mCloses only ever turns
 * true, so Refuse and BeginStream set it before head() to make the head announce the close.
 */
#include "exchange.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/serializer.hpp>

#include "core/hex_digits.h"

namespace TessavinBundleWeb {

namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

using TessavinBundle::HexDigitValue;

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percentDecoded(std::string_view text, bool plusIsBlank) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Checking i + 2 < size first means both digits exist before they are read; for "%2F" at
        // index 0 of a three-character text, 2 < 3 holds, '/' is appended and i skips both digits.
        if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
            HexDigitValue(text[i + 2]) >= 0) {
            decoded.push_back(char(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
            i += 2;
        } else {
            // The path is decoded with plusIsBlank false, since '+' stands for a blank only in a
            // query.
            decoded.push_back(plusIsBlank && text[i] == '+' ? ' ' : text[i]);
        }
    }
    return decoded;
}

// The head as the bytes that go out, so that a small answer leaves in one piece.
std::string headText(http::response<http::empty_body>& head) {
    // split(true) stops the serializer after the header, so the loop copies only the head's bytes,
    // consuming each buffer it appends, until is_header_done.
    http::response_serializer<http::empty_body> serializer{head};
    serializer.split(true);
    std::string text;
    boost::beast::error_code error;
    while (!error && !serializer.is_header_done()) {
        serializer.next(error, [&](boost::beast::error_code&, const auto& buffers) {
            const size_t size = net::buffer_size(buffers);
            const size_t at = text.size();
            text.resize(at + size);
            net::buffer_copy(net::buffer(text.data() + at, size), buffers);
            serializer.consume(size);
        });
    }
    return text;
}

// Answers this small go out with their head in one write.
constexpr size_t GatherLimit = 16 << 10;

} // namespace

Exchange::Exchange(Connection& connection, bool last, int keepAliveSeconds)
    : mConnection(connection), mLast(last), mKeepAliveSeconds(keepAliveSeconds) {
    // Without a parsed head, Method, Path and the query stay empty and the connection is marked to
    // close.
    if (connection.HeadError()) {
        mCloses = true;
        return;
    }
    const auto& request = connection.Request().get();
    mMethod = std::string(request.method_string());
    const std::string_view target(request.target().data(), request.target().size());
    // Only the part before the first '?' is decoded; the query stays raw so that Query() splits on
    // '&' and '=' before decoding, where a decoded "%26" would read as a separator.
    const size_t query = target.find('?');
    mPath = percentDecoded(target.substr(0, query), false);
    if (query != std::string_view::npos)
        mQuery = std::string(target.substr(query + 1));
}

// Returns on the first pair whose decoded name matches, so "?a=1&a=2" gives "1"; a pair with no
// '=' gives an empty string, the same as an absent one.
std::string Exchange::Query(std::string_view name) const {
    std::string_view rest = mQuery;
    while (!rest.empty()) {
        const size_t end = rest.find('&');
        const std::string_view pair = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const size_t equals = pair.find('=');
        if (percentDecoded(pair.substr(0, equals), true) == name)
            return equals == std::string_view::npos ? std::string()
                                                    : percentDecoded(pair.substr(equals + 1), true);
    }
    return {};
}

std::string Exchange::Header(std::string_view name) {
    if (mConnection.HeadError())
        return {};
    return std::string(Request()[boost::beast::string_view(name.data(), name.size())]);
}

Exchange::Head Exchange::head(Status status, const Headers& headers) {
    Head answer;
    const bool parsed = !mConnection.HeadError();
    // An HTTP/1.0 request is answered in 1.0; anything else, including a head that was not read,
    // in 1.1.
    answer.version(parsed && Request().version() == 10 ? 10 : 11);
    answer.result(status);
    mStatus = int(status);
    for (const auto& [name, value] : headers)
        answer.set(name, value);
    // A body left unread would be taken for the next request.
    if (mLast || !parsed || !Request().keep_alive() || !Parser().is_done())
        mCloses = true;
    // The Keep-Alive hint is added only when the connection stays, with max taken from
    // RequestsLeft() less one.
    answer.keep_alive(!mCloses);
    if (!mCloses)
        answer.set("Keep-Alive", "timeout=" + std::to_string(mKeepAliveSeconds) +
                                     ", max=" + std::to_string(mConnection.RequestsLeft() - 1));
    return answer;
}

void Exchange::send(Head& head, std::string_view body) {
    // The length is set before a HEAD request empties body, so its answer announces the size a GET
    // would get.
    head.content_length(body.size());
    std::string text = headText(head);
    if (IsHead())
        body = {};
    bool sent;
    // Up to 16 KiB the body is appended to the head and leaves in one Send; a larger body is sent
    // from where it lies in a second write, without being copied.
    if (body.size() <= GatherLimit) {
        text.append(body);
        sent = mConnection.Send(text.data(), text.size());
    } else {
        sent = mConnection.Send(text.data(), text.size()) && mConnection.Send(body.data(), body.size());
    }
    if (!sent)
        mCloses = true;
}

void Exchange::AnswerText(Status status, std::string_view text, Headers headers) {
    Answer(status, "text/plain; charset=utf-8", std::string(text) + "\n", std::move(headers));
}

void Exchange::Refuse(Status status, std::string_view text) {
    mCloses = true;
    AnswerText(status, text);
}

void Exchange::Answer(Status status, std::string_view contentType, std::string body, Headers headers) {
    Head answer = head(status, headers);
    answer.set(http::field::content_type, boost::beast::string_view(contentType.data(), contentType.size()));
    send(answer, body);
}

void Exchange::AnswerShared(std::shared_ptr<const std::string> data, std::string_view contentType,
                            Headers headers) {
    Head answer = head(Status::ok, headers);
    answer.set(http::field::content_type, boost::beast::string_view(contentType.data(), contentType.size()));
    send(answer, *data);
}

bool Exchange::AnswerFile(const std::filesystem::path& file, std::string_view contentType, Headers headers) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return false;
    std::ostringstream contents;
    contents << stream.rdbuf();
    if (!stream.good() && !stream.eof())
        return false;
    // Nothing is sent until the whole file is in memory, so a false return leaves the exchange
    // unanswered.
    Answer(Status::ok, contentType, std::move(contents).str(), std::move(headers));
    return true;
}

bool Exchange::Continue() {
    // Written raw, not through head(): an interim answer sets no status and leaves mCloses alone,
    // and the final answer follows it.
    static constexpr std::string_view Text = "HTTP/1.1 100 Continue\r\n\r\n";
    return mConnection.Send(Text.data(), Text.size());
}

bool Exchange::BeginStream(std::string_view contentType, Headers headers) {
    // Set before head() so that the head says the connection closes; a chunked stream ends only
    // with EndStream.
    mCloses = true;
    Head answer = head(Status::ok, headers);
    answer.set(http::field::content_type, boost::beast::string_view(contentType.data(), contentType.size()));
    answer.chunked(true);
    const std::string text = headText(answer);
    // A HEAD request gets the head alone.
    return mConnection.Send(text.data(), text.size()) && !IsHead();
}

// All pieces form one chunk in a single gathered write, so the parts of an event are not split
// across chunks.
bool Exchange::WriteChunk(std::initializer_list<std::string_view> pieces) {
    std::vector<net::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const std::string_view piece : pieces)
        buffers.emplace_back(piece.data(), piece.size());
    Connection::Stream stream(mConnection);
    boost::beast::error_code error;
    net::write(stream, http::make_chunk(buffers), error);
    return !error;
}

void Exchange::EndStream() {
    Connection::Stream stream(mConnection);
    boost::beast::error_code error;
    // A failed write of the last chunk is ignored; mCloses is already set from BeginStream.
    net::write(stream, http::make_chunk_last(), error);
}

} // namespace TessavinBundleWeb
