#include "bridge/http_answer_reader.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace TessavinBundle {

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using beast::error_code;

// Lengths and chunk sizes are held to what a signed 64-bit count can carry.
constexpr std::uint64_t LargestLength = std::uint64_t(std::numeric_limits<std::int64_t>::max());

// The answer's body is skipped: the parser hands its bytes here, where they are dropped.
struct SkippedBody {
    struct value_type {};
    class reader {
    public:
        template <bool isRequest, class Fields> reader(http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        template <class Buffers> std::size_t put(const Buffers& buffers, error_code& ec) {
            ec = {};
            return beast::buffer_bytes(buffers);
        }
        void finish(error_code& ec) { ec = {}; }
    };
};

using AnswerParser = http::response_parser<SkippedBody>;
using ChunkHeaderCheck = std::function<void(std::uint64_t, beast::string_view, error_code&)>;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A control byte other than the tab, or DEL.
bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

// Digits alone, at least one, up to LargestLength: no sign, no blanks, no list of copies.
bool isLength(beast::string_view value) {
    if (value.empty())
        return false;
    std::uint64_t number = 0;
    for (const char c : value) {
        if (c < '0' || c > '9' || number > (LargestLength - std::uint64_t(c - '0')) / 10)
            return false;
        number = number * 10 + std::uint64_t(c - '0');
    }
    return true;
}

// A list of tokens that names "chunked" once at most. The parser reads a list only up to the
// first thing in it that is not a token (so "gzip x, chunked" would end in gzip to it and in
// chunked to another reader), and finds the first "chunked" only.
bool isCodingList(beast::string_view value) {
    const http::opt_token_list codings{value};
    if (!http::validate_list(codings))
        return false;
    return std::count_if(codings.begin(), codings.end(),
                         [](beast::string_view coding) { return beast::iequals(coding, "chunked"); }) <= 1;
}

// Whether a quoted string in line is still open at its end. The parser looks for the closing
// quote of a chunk extension's value past the line's end, in the chunk's data, so it would wait
// for more instead of refusing the line.
bool leavesQuoteOpen(std::string_view line) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!quoted)
            quoted = line[i] == '"';
        else if (line[i] == '\\')
            ++i;
        else if (line[i] == '"')
            quoted = false;
    }
    return quoted;
}

// Whether a line of the trailer section from from on (ended by an empty line before end) begins
// with a blank: an obsolete folded line, which the parser joins to the field before it.
bool foldsATrailer(const char* from, const char* end) {
    const std::string_view section(from, std::size_t(end - from));
    for (std::size_t line = 0; line < section.size();) {
        if (isBlank(section[line]))
            return true;
        const std::size_t lineEnd = section.find("\r\n", line);
        if (lineEnd == std::string_view::npos || lineEnd == line)
            return false;
        line = lineEnd + 2;
    }
    return false;
}

} // namespace

class HttpAnswerReader::Parsing {
public:
    Parsing() {
        mChunkHeaderCheck = [this](std::uint64_t size, beast::string_view extensions, error_code& ec) {
            checkChunkHeader(size, extensions, ec);
        };
    }

    Feed Take(const char* data, std::size_t size) {
        if (mFeed != Feed::More)
            return mFeed;
        // Parsed straight from the caller's bytes when nothing waits; what the parser leaves
        // waits here for the bytes that complete it.
        const bool waiting = !mWaiting.empty();
        if (waiting)
            mWaiting.append(data, size);
        const std::string_view input = waiting ? std::string_view(mWaiting) : std::string_view(data, size);
        std::size_t used = 0;
        mFeed = read(input, used);
        if (mFeed != Feed::More)
            mWaiting = std::string();
        else if (waiting)
            mWaiting.erase(0, used);
        else
            mWaiting.assign(input.substr(used));
        return mFeed;
    }

    bool CompleteAtClose() const {
        return mFeed == Feed::Complete ||
               (mFeed == Feed::More && mParser && mParser->is_header_done() && mParser->need_eof());
    }
    int Status() const { return mStatus; }
    bool Keep() const { return mFeed == Feed::Complete && mKeep; }

private:
    Feed read(std::string_view input, std::size_t& used) {
        for (;;) {
            std::string_view rest = input.substr(used);
            if (!mParser) {
                // Empty lines before a head are passed over.
                while (rest.substr(0, 2) == "\r\n") {
                    consume(used, rest, 2);
                    mHeadBytes += 2;
                }
                // A head's first line goes to the parser whole: it judges it at once then, and
                // a peer that does not speak HTTP is found out at its first line. One ended by a
                // line feed alone would need more bytes for the parser to see that.
                const std::size_t lineEnd = rest.find('\n');
                if (lineEnd == std::string_view::npos)
                    return mHeadBytes + rest.size() > AnswerHeadLimit ? Feed::TooLarge : Feed::More;
                if (lineEnd == 0 || rest[lineEnd - 1] != '\r')
                    return Feed::Malformed;
                startHead();
            }
            if (!mParser->is_header_done()) {
                if (foldedLineIn(rest))
                    return Feed::Malformed;
                error_code ec;
                const std::size_t count = put(rest, ec);
                consume(used, rest, count);
                mHeadBytes += count;
                mParserUsed += count;
                // The status line came whole: the parser took it, or it is too short to be one.
                const bool tooShort = mParserUsed == 0 && ec == http::error::need_more;
                if (tooShort || (mParserUsed > 0 && mParser->get().result_int() < 100))
                    return Feed::Malformed;
                if (ec == http::error::need_more)
                    return mHeadBytes + rest.size() > AnswerHeadLimit ? Feed::TooLarge : Feed::More;
                if (ec)
                    return Feed::Malformed;
                if (mHeadBytes > AnswerHeadLimit)
                    return Feed::TooLarge;
                if (!framingAcceptable())
                    return Feed::Malformed;
                const int status = int(mParser->get().result_int());
                if (status / 100 == 1 && status != 101) {
                    // An interim answer; the real one follows.
                    mParser.reset();
                    continue;
                }
                mStatus = status;
                if (mParser->is_done())
                    return finish(rest.size());
                mParser->eager(true);
                continue;
            }
            if (rest.empty())
                return Feed::More;
            error_code ec;
            const std::size_t count = put(rest, ec);
            consume(used, rest, count);
            mBodyBytes += count;
            if (ec && ec != http::error::need_more)
                return Feed::Malformed;
            const bool done = mParser->is_done();
            // Chunk framing and trailers count as body, and so does what waits for its end.
            if (mBodyBytes + (done ? 0 : rest.size()) > AnswerBodyLimit)
                return Feed::TooLarge;
            if (done)
                return finish(rest.size());
            if (ec)
                return chunkLineLeftOpen(rest) ? Feed::Malformed : Feed::More;
            if (count == 0)
                return Feed::More;
        }
    }

    void consume(std::size_t& used, std::string_view& rest, std::size_t count) {
        used += count;
        rest.remove_prefix(count);
        mConsumed += count;
    }

    std::size_t put(std::string_view rest, error_code& ec) {
        mPutEnd = rest.data() + rest.size();
        return mParser->put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
    }

    void startHead() {
        mParser.emplace();
        // Our own limits count every head and the body as a whole.
        mParser->header_limit(std::numeric_limits<std::uint32_t>::max());
        // Not boost::none: this Beast compares an announced length with the limit as an
        // optional, and every length is above none.
        mParser->body_limit(std::numeric_limits<std::uint64_t>::max());
        // Back after the head, so that it can be looked at before the body is read.
        mParser->eager(false);
        mParser->on_chunk_header(mChunkHeaderCheck);
        mParserUsed = 0;
        mLineStart = mSearchFrom = mConsumed;
        mLineStartSeen = true; // the status line's first byte is the parser's to judge
        mHeadEndSeen = false;
    }

    // Whether a line of the head after its first begins with a blank: an obsolete folded line,
    // which the parser would join to the field before it. Each byte is looked at once, as it comes.
    bool foldedLineIn(std::string_view rest) {
        const std::uint64_t base = mConsumed;
        const std::uint64_t end = base + rest.size();
        while (!mHeadEndSeen) {
            if (!mLineStartSeen) {
                if (mLineStart >= end)
                    return false;
                if (isBlank(rest[std::size_t(mLineStart - base)]))
                    return true;
                mLineStartSeen = true;
            }
            const std::size_t lineEnd = rest.find("\r\n", std::size_t(mSearchFrom - base));
            if (lineEnd == std::string_view::npos) {
                // From the last byte again: it may be a carriage return whose line feed is to come.
                if (end > 0)
                    mSearchFrom = std::max(mSearchFrom, end - 1);
                return false;
            }
            if (base + lineEnd == mLineStart) {
                mHeadEndSeen = true;
                return false;
            }
            mLineStart = mSearchFrom = base + lineEnd + 2;
            mLineStartSeen = false;
        }
        return false;
    }

    // What the parser lets through in a head: lengths are digits alone, codings a list of
    // tokens in one field, and a body is framed by one of the two, never both.
    bool framingAcceptable() const {
        bool length = false;
        int codings = 0;
        for (const auto& field : mParser->get()) {
            if (field.name() == http::field::content_length) {
                if (!isLength(field.value()))
                    return false;
                length = true;
            } else if (field.name() == http::field::transfer_encoding) {
                if (++codings > 1 || !isCodingList(field.value()))
                    return false;
            }
        }
        return !(length && codings > 0);
    }

    void checkChunkHeader(std::uint64_t size, beast::string_view extensions, error_code& ec) {
        // A line feed inside a quoted extension would end the line to another reader.
        if (size > LargestLength || std::any_of(extensions.begin(), extensions.end(), isControl)) {
            ec = http::error::bad_chunk;
            return;
        }
        // The last chunk's trailer section follows its line, whole, in the bytes being parsed.
        if (size == 0 && foldsATrailer(extensions.data() + extensions.size() + 2, mPutEnd))
            ec = http::error::bad_field;
    }

    // The parser waits at a chunk's line: whether that line has come whole with a quoted string
    // left open, which it would look for the end of in the bytes after the line.
    bool chunkLineLeftOpen(std::string_view rest) {
        if (!mParser->chunked())
            return false;
        // The line feed that ends the chunk before, when it is still waiting.
        const std::size_t from = rest.substr(0, 2) == "\r\n" ? 2 : 0;
        const std::size_t lineEnd = rest.find("\r\n", from);
        if (lineEnd == std::string_view::npos || mCheckedChunkLine == mConsumed + from)
            return false;
        mCheckedChunkLine = mConsumed + from;
        return leavesQuoteOpen(rest.substr(from, lineEnd - from));
    }

    Feed finish(std::size_t extra) {
        // More than the answer came: not a connection to keep. A switch of protocols is not
        // one to keep either.
        mKeep = extra == 0 && mStatus != 101 && mParser->keep_alive() && !namesClose();
        return Feed::Complete;
    }

    // Whether a Connection field names "close": the parser lets an HTTP/1.0 answer's
    // "keep-alive" count over it.
    bool namesClose() const {
        for (const auto& field : mParser->get()) {
            if (field.name() != http::field::connection && field.name() != http::field::proxy_connection)
                continue;
            for (const auto token : http::opt_token_list{field.value()})
                if (beast::iequals(token, "close"))
                    return true;
        }
        return false;
    }

    std::optional<AnswerParser> mParser;
    ChunkHeaderCheck mChunkHeaderCheck;
    std::string mWaiting;
    Feed mFeed = Feed::More;
    // Bytes of the connection taken by the parser (or passed over) so far.
    std::uint64_t mConsumed = 0;
    // Of the current head.
    std::uint64_t mParserUsed = 0;
    std::uint64_t mLineStart = 0;
    std::uint64_t mSearchFrom = 0;
    bool mLineStartSeen = true;
    bool mHeadEndSeen = false;
    // Over the whole answer, for the limits.
    std::uint64_t mHeadBytes = 0;
    std::uint64_t mBodyBytes = 0;
    // The end of the bytes the parser is working on (for the trailers' check).
    const char* mPutEnd = nullptr;
    std::uint64_t mCheckedChunkLine = std::numeric_limits<std::uint64_t>::max();
    int mStatus = 0;
    bool mKeep = false;
};

HttpAnswerReader::HttpAnswerReader() : mParsing(std::make_unique<Parsing>()) {}

HttpAnswerReader::~HttpAnswerReader() = default;

HttpAnswerReader::Feed HttpAnswerReader::Take(const char* data, std::size_t size) {
    return mParsing->Take(data, size);
}

bool HttpAnswerReader::CompleteAtClose() const {
    return mParsing->CompleteAtClose();
}

int HttpAnswerReader::Status() const {
    return mParsing->Status();
}

bool HttpAnswerReader::Keep() const {
    return mParsing->Keep();
}

} // namespace TessavinBundle
