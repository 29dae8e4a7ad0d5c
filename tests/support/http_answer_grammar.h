#pragma once
// The grammar the poster's answer reader is held to, read from a whole text at once, line by
// line: a small strict reference for the generated-answer test and the fuzzer. Plain C++ (the
// fuzzer builds it without Qt or GoogleTest).
//
// Lines end with CR LF; a carriage return or a line feed anywhere else refuses the answer.
// Status line: "HTTP/1.0" or "HTTP/1.1", a space, three digits (100 and up), a space, a reason.
// Field: a token right against its colon; a value of visible bytes, blanks and bytes from 0x80
// on (no other control byte). Content-Length: digits alone, up to 2^63 - 1, every copy the same.
// Transfer-Encoding: one field at most, a list of tokens naming "chunked" once at most, never
// beside a Content-Length. Connection (and Proxy-Connection, read alike): a list of tokens. A
// chunk's line: hex digits (up to 2^63 - 1), then extensions `*( BWS ";" BWS token [ BWS "=" BWS
// ( token / quoted-string ) ] )` with no control byte. Trailers: fields, none of them a
// Content-Length or a Transfer-Encoding.

#include <cctype>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace TessavinBundle::Testing {

struct AnswerVerdict {
    enum class Kind { Complete, Malformed, Incomplete };
    Kind What = Kind::Incomplete;
    int Status = 0;
    bool Keep = false;
    // Complete only once the connection ends (a body that runs to the end).
    bool AtClose = false;
    // Malformed: where the line that made it so begins (the grammar's verdict only).
    std::size_t BadLine = std::string::npos;

    bool operator==(const AnswerVerdict& other) const {
        if (What != other.What)
            return false;
        return What != Kind::Complete ||
               (Status == other.Status && Keep == other.Keep && AtClose == other.AtClose);
    }
};

inline std::string Describe(const AnswerVerdict& verdict) {
    switch (verdict.What) {
    case AnswerVerdict::Kind::Malformed:
        return "malformed";
    case AnswerVerdict::Kind::Incomplete:
        return "incomplete";
    case AnswerVerdict::Kind::Complete:
        return "complete " + std::to_string(verdict.Status) + (verdict.Keep ? " keep" : " close") +
               (verdict.AtClose ? " at close" : "");
    }
    return {};
}

class AnswerGrammar {
public:
    using Kind = AnswerVerdict::Kind;

    explicit AnswerGrammar(const std::string& text) : mText(text) {}

    AnswerVerdict Judge() {
        for (;;) {
            // Empty lines before a head are passed over.
            std::optional<std::string> line;
            do {
                line = nextLine();
                if (!line)
                    return unfinished();
            } while (line->empty());
            Head head;
            if (!statusLine(*line, head))
                return bad();
            for (;;) {
                line = nextLine();
                if (!line)
                    return unfinished();
                if (line->empty())
                    break;
                if (!headField(*line, head))
                    return bad();
            }
            const int status = head.Status;
            if (status >= 100 && status < 200 && status != 101)
                continue;
            if (status == 101)
                return done(status, false);
            if (status == 204 || status == 304)
                return done(status, head.Keep());
            if (head.Chunked)
                return chunks(head);
            if (head.Codings > 0 || head.Length < 0)
                return {Kind::Complete, status, false, true};
            if (mText.size() - mAt < std::size_t(head.Length))
                return {Kind::Incomplete};
            mAt += std::size_t(head.Length);
            return done(status, head.Keep());
        }
    }

private:
    struct Head {
        int Status = 0;
        bool OldVersion = false;
        long long Length = -1;
        int Codings = 0;
        bool Chunked = false;
        bool CloseNamed = false;
        bool KeepAliveNamed = false;

        bool Keep() const { return !CloseNamed && (!OldVersion || KeepAliveNamed); }
    };

    static bool isToken(char c) {
        static const std::string extras = "!#$%&'*+-.^_`|~";
        return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && extras.find(c) != std::string::npos);
    }
    static bool isBlank(char c) { return c == ' ' || c == '\t'; }
    static bool isControl(char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7f;
    }
    static bool visible(const std::string& text) {
        for (const char c : text)
            if (isControl(c))
                return false;
        return true;
    }

    // The next line without its CR LF; none when no line feed comes (or the line does not end
    // with CR LF, or holds another carriage return: then mBad).
    std::optional<std::string> nextLine() {
        mLineStart = mAt;
        const std::size_t end = mText.find('\n', mAt);
        if (end == std::string::npos)
            return std::nullopt;
        std::string line = mText.substr(mAt, end - mAt);
        mAt = end + 1;
        if (line.empty() || line.back() != '\r') {
            mBad = true;
            return std::nullopt;
        }
        line.pop_back();
        if (line.find('\r') != std::string::npos) {
            mBad = true;
            return std::nullopt;
        }
        return line;
    }

    AnswerVerdict bad() const {
        AnswerVerdict verdict{Kind::Malformed};
        verdict.BadLine = mLineStart;
        return verdict;
    }
    AnswerVerdict unfinished() const { return mBad ? bad() : AnswerVerdict{Kind::Incomplete}; }

    static bool statusLine(const std::string& line, Head& head) {
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (line.size() < 13 ||
            (line.compare(0, 9, "HTTP/1.1 ") != 0 && line.compare(0, 9, "HTTP/1.0 ") != 0))
            return false;
        for (std::size_t i = 9; i < 12; ++i)
            if (!digit(line[i]))
                return false;
        if (line[12] != ' ' || !visible(line.substr(13)))
            return false;
        head.Status = std::stoi(line.substr(9, 3));
        head.OldVersion = line[7] == '0';
        return head.Status >= 100;
    }

    static bool field(const std::string& line, std::string& name, std::string& value) {
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos)
            return false;
        for (std::size_t i = 0; i < colon; ++i)
            if (!isToken(line[i]))
                return false;
        name = lower(line.substr(0, colon));
        value = blanksTrimmed(line.substr(colon + 1));
        return visible(value);
    }

    // A list of tokens, empty items allowed; nullopt when it is not one.
    static std::optional<std::vector<std::string>> tokens(const std::string& value) {
        std::vector<std::string> items;
        std::size_t at = 0;
        bool needComma = false;
        for (;;) {
            while (at < value.size() && isBlank(value[at]))
                ++at;
            if (at == value.size())
                return items;
            if (value[at] == ',') {
                needComma = false;
                ++at;
                continue;
            }
            if (!isToken(value[at]) || needComma)
                return std::nullopt;
            const std::size_t from = at;
            while (at < value.size() && isToken(value[at]))
                ++at;
            items.push_back(lower(value.substr(from, at - from)));
            needComma = true;
        }
    }

    // One field of a head or of the trailers.
    static bool headField(const std::string& line, Head& head, bool trailer = false) {
        std::string name, value;
        if (!field(line, name, value))
            return false;
        if (name == "content-length") {
            const long long given = digits(value);
            if (trailer || given < 0 || (head.Length >= 0 && given != head.Length) || head.Codings > 0)
                return false;
            head.Length = given;
        } else if (name == "transfer-encoding") {
            const auto codings = tokens(value);
            if (trailer || !codings || head.Codings > 0 || head.Length >= 0)
                return false;
            int chunked = 0;
            for (const std::string& coding : *codings)
                chunked += coding == "chunked";
            if (chunked > 1)
                return false;
            head.Codings = 1;
            head.Chunked = !codings->empty() && codings->back() == "chunked";
        } else if (name == "connection" || name == "proxy-connection") {
            const auto options = tokens(value);
            if (!options)
                return false;
            for (const std::string& option : *options) {
                head.CloseNamed = head.CloseNamed || option == "close";
                head.KeepAliveNamed = head.KeepAliveNamed || option == "keep-alive";
            }
        }
        return true;
    }

    // The rest of a chunk's line after its size.
    static bool extensions(const std::string& text) {
        if (!visible(text))
            return false;
        std::size_t at = 0;
        const auto blanks = [&] {
            const std::size_t from = at;
            while (at < text.size() && isBlank(text[at]))
                ++at;
            return at > from;
        };
        const auto token = [&] {
            const std::size_t from = at;
            while (at < text.size() && isToken(text[at]))
                ++at;
            return at > from;
        };
        while (at < text.size()) {
            blanks();
            if (at == text.size() || text[at] != ';')
                return false;
            for (;;) {
                ++at; // the semicolon
                blanks();
                if (!token())
                    return false;
                const bool blanked = blanks();
                if (at < text.size() && text[at] == ';')
                    continue;
                if (at == text.size() || text[at] != '=')
                    return !blanked && at == text.size();
                ++at;
                blanks();
                if (at < text.size() && text[at] == '"') {
                    for (++at;; ++at) {
                        if (at == text.size())
                            return false;
                        if (text[at] == '"')
                            break;
                        if (text[at] == '\\' && ++at == text.size())
                            return false;
                    }
                    ++at;
                } else if (!token()) {
                    return false;
                }
                break;
            }
        }
        return true;
    }

    AnswerVerdict chunks(Head& head) {
        for (;;) {
            std::optional<std::string> line = nextLine();
            if (!line)
                return unfinished();
            std::size_t i = 0;
            unsigned long long size = 0;
            for (; i < line->size() && std::isxdigit(static_cast<unsigned char>((*line)[i])); ++i) {
                if (size > (unsigned long long)(std::numeric_limits<long long>::max()) >> 4)
                    return bad();
                size = size * 16 + std::stoul(line->substr(i, 1), nullptr, 16);
            }
            if (i == 0 || !extensions(line->substr(i)))
                return bad();
            if (size == 0)
                break;
            if (mText.size() - mAt < size)
                return {Kind::Incomplete};
            mAt += std::size_t(size);
            line = nextLine();
            if (!line)
                return unfinished();
            if (!line->empty())
                return bad();
        }
        for (;;) {
            std::optional<std::string> line = nextLine();
            if (!line)
                return unfinished();
            if (line->empty())
                return done(head.Status, head.Keep());
            if (!headField(*line, head, true))
                return bad();
        }
    }

    // The answer ends here; anything after it means the connection is not kept.
    AnswerVerdict done(int status, bool keep) const {
        return {Kind::Complete, status, keep && mAt == mText.size(), false};
    }

    static long long digits(const std::string& value) {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        long long number = 0;
        for (const char c : value) {
            if (number > (std::numeric_limits<long long>::max() - (c - '0')) / 10)
                return -1;
            number = number * 10 + (c - '0');
        }
        return number;
    }

    static std::string lower(std::string text) {
        for (char& c : text)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }
    static std::string blanksTrimmed(const std::string& text) {
        const std::size_t from = text.find_first_not_of(" \t");
        if (from == std::string::npos)
            return {};
        return text.substr(from, text.find_last_not_of(" \t") - from + 1);
    }

    const std::string& mText;
    std::size_t mAt = 0;
    std::size_t mLineStart = 0;
    bool mBad = false;
};

// Whether the reader's verdict on text agrees with the grammar's. A complete answer is the same
// answer to both. Otherwise the reader may judge at other moments than the grammar, which
// judges whole lines only: it may refuse a line before its end has come, when the grammar
// refuses that line once it is whole (continuation: how the text's last line goes on, up to
// its line feed), and it may still wait at a refused line it needs a few bytes past to judge,
// when four more bytes ("\r\n\r\n") make it refuse. reread(extra) is the reader's verdict on
// text + extra, fed as text was.
template <typename Reread>
bool Agrees(const AnswerVerdict& expected, const AnswerVerdict& got, const std::string& text,
            const std::string& continuation, Reread reread) {
    using Kind = AnswerVerdict::Kind;
    if (expected.What == Kind::Complete || got.What == Kind::Complete || expected.What == got.What)
        return expected == got;
    if (expected.What == Kind::Malformed)
        return reread(std::string("\r\n\r\n")).What == Kind::Malformed;
    const std::string longer = text + continuation;
    const AnswerVerdict whole = AnswerGrammar(longer).Judge();
    return whole.What == Kind::Malformed && whole.BadLine < text.size();
}

// How text's last line goes on in whole (up to and with its line feed), or a line end when
// whole ends first.
inline std::string Continuation(const std::string& whole, std::size_t at) {
    const std::size_t end = whole.find('\n', at);
    return end == std::string::npos ? whole.substr(at) + "\r\n" : whole.substr(at, end + 1 - at);
}

} // namespace TessavinBundle::Testing
