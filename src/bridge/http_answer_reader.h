#pragma once
// Reads the answer to a POST as it arrives, with Boost.Beast's response parser, and holds it to
// the rules where a lenient reading would let the peer and the host disagree on where the answer
// ends. Plain C++ (no Qt), so that a fuzzer can build it on its own.

#include <cstddef>
#include <memory>

namespace TessavinBundle {

// An answer's heads (interim ones included) may hold this much in all, its body (chunk framing
// and trailers included) this much; past either the reading stops. The body is skipped, so
// nothing larger is ever needed, and a peer cannot keep one exchange going forever.
inline constexpr std::size_t AnswerHeadLimit = std::size_t(64) << 10;
inline constexpr std::size_t AnswerBodyLimit = std::size_t(1) << 20;

// The head (after any interim 1xx heads), then a body by its length, in chunks, or up to the end
// of the connection, which is skipped. Refused on top of what the parser refuses: a
// Content-Length that is not digits alone (a list of equal values included) or passes 2^63 - 1,
// a Content-Length beside a Transfer-Encoding, more than one Transfer-Encoding field, a coding
// list that is not a list of tokens or names "chunked" twice, a folded field line (in the head
// and in the trailers), a chunk size past 2^63 - 1, a control byte in a chunk extension, a quoted
// string in a chunk extension left open at the line's end, and a status below 100. The body is
// chunked only when "chunked" is the last coding named.
class HttpAnswerReader {
public:
    enum class Feed { More, Complete, Malformed, TooLarge };

    HttpAnswerReader();
    ~HttpAnswerReader();
    HttpAnswerReader(const HttpAnswerReader&) = delete;
    HttpAnswerReader& operator=(const HttpAnswerReader&) = delete;

    // Takes the next bytes; after anything but More nothing more is taken. Reads nothing outside
    // [data, data + size) and keeps no pointer into it.
    Feed Take(const char* data, std::size_t size);
    // At the end of the connection: whether what came is a whole answer.
    bool CompleteAtClose() const;
    // The final answer's status, once its head has been read; 0 until then.
    int Status() const;
    // Whether the connection may carry another exchange after this answer.
    bool Keep() const;

private:
    class Parsing;
    std::unique_ptr<Parsing> mParsing;
};

} // namespace TessavinBundle
