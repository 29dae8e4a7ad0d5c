// The poster's answer reader against generated answers: well-formed ones in every framing and
// the lenient or hostile forms a peer may send (odd chunk sizes, conflicting lengths, codings
// that only look like "chunked", interim answers, trailers, cut-off answers). Each answer is
// judged by a small strict reader of the whole text written here, and the poster's reader,
// fed in pieces that each end right at an unreadable page, must come to the same verdict
// without crashing or reading a byte past what it was given. The seed is fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "bridge/http_post.h"

using namespace TessavinBundle;

namespace {

struct Verdict {
    enum class Kind { Complete, Malformed, Incomplete };
    Kind What = Kind::Incomplete;
    int Status = 0;
    bool Keep = false;
    // Complete only once the connection ends (a body that runs to the end).
    bool AtClose = false;

    bool operator==(const Verdict& other) const {
        if (What != other.What)
            return false;
        return What != Kind::Complete ||
               (Status == other.Status && Keep == other.Keep && AtClose == other.AtClose);
    }
};

std::string describe(const Verdict& verdict) {
    switch (verdict.What) {
    case Verdict::Kind::Malformed:
        return "malformed";
    case Verdict::Kind::Incomplete:
        return "incomplete";
    case Verdict::Kind::Complete:
        return "complete " + std::to_string(verdict.Status) + (verdict.Keep ? " keep" : " close") +
               (verdict.AtClose ? " at close" : "");
    }
    return {};
}

// The grammar, read from the whole text at once.
class Reference {
public:
    explicit Reference(const std::string& text) : mText(text) {}

    Verdict Judge() {
        using Kind = Verdict::Kind;
        for (;;) {
            // Empty lines before a head are passed over.
            std::optional<std::string> line;
            do {
                line = nextLine();
                if (!line)
                    return {mBad ? Kind::Malformed : Kind::Incomplete};
            } while (line->empty());
            int status = 0;
            bool oldVersion = false;
            if (!statusLine(*line, status, oldVersion))
                return {Kind::Malformed};
            long long length = -1;
            bool codings = false, chunked = false, close = oldVersion;
            for (;;) {
                line = nextLine();
                if (!line)
                    return {mBad ? Kind::Malformed : Kind::Incomplete};
                if (line->empty())
                    break;
                std::string name, value;
                if (!field(*line, name, value))
                    return {Kind::Malformed};
                if (name == "content-length") {
                    const long long given = digits(value);
                    if (given < 0 || (length >= 0 && given != length))
                        return {Kind::Malformed};
                    length = given;
                } else if (name == "transfer-encoding") {
                    codings = true;
                    for (const std::string& item : split(value))
                        if (!item.empty())
                            chunked = lower(item) == "chunked";
                } else if (name == "connection") {
                    bool hasClose = false, hasKeep = false;
                    for (const std::string& item : split(value)) {
                        hasClose = hasClose || lower(item) == "close";
                        hasKeep = hasKeep || lower(item) == "keep-alive";
                    }
                    if (hasClose)
                        close = true;
                    else if (hasKeep)
                        close = false;
                }
            }
            if (status >= 100 && status < 200 && status != 101)
                continue;
            if (status == 101)
                return done(status, false);
            if (status == 204 || status == 304)
                return done(status, !close);
            if (chunked)
                return chunks(status, !close);
            if (codings || length < 0)
                return {Kind::Complete, status, false, true};
            if (mText.size() - mAt < size_t(length))
                return {Kind::Incomplete};
            mAt += size_t(length);
            return done(status, !close);
        }
    }

private:
    // The next line without its line feed and one carriage return before it; none when no line
    // feed comes or the line holds another carriage return (mBad).
    std::optional<std::string> nextLine() {
        const size_t end = mText.find('\n', mAt);
        if (end == std::string::npos)
            return std::nullopt;
        std::string line = mText.substr(mAt, end - mAt);
        mAt = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find('\r') != std::string::npos) {
            mBad = true;
            return std::nullopt;
        }
        return line;
    }

    static bool statusLine(const std::string& line, int& status, bool& oldVersion) {
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !digit(line[7]) || line[8] != ' ')
            return false;
        for (size_t i = 9; i < 12; ++i)
            if (!digit(line[i]))
                return false;
        if (line.size() > 12 && line[12] != ' ')
            return false;
        status = std::stoi(line.substr(9, 3));
        oldVersion = line[7] == '0';
        return status >= 100;
    }

    static bool field(const std::string& line, std::string& name, std::string& value) {
        static const std::string tokenExtras = "!#$%&'*+-.^_`|~";
        const size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos)
            return false;
        for (size_t i = 0; i < colon; ++i) {
            const char c = line[i];
            if (!std::isalnum(static_cast<unsigned char>(c)) && tokenExtras.find(c) == std::string::npos)
                return false;
        }
        name = lower(line.substr(0, colon));
        value = blanksTrimmed(line.substr(colon + 1));
        return true;
    }

    Verdict chunks(int status, bool keep) {
        using Kind = Verdict::Kind;
        for (;;) {
            std::optional<std::string> line = nextLine();
            if (!line)
                return {mBad ? Kind::Malformed : Kind::Incomplete};
            size_t i = 0;
            unsigned long long size = 0;
            for (; i < line->size() && std::isxdigit(static_cast<unsigned char>((*line)[i])); ++i) {
                if (size > (unsigned long long)(std::numeric_limits<long long>::max()) >> 4)
                    return {Kind::Malformed};
                size = size * 16 + std::stoul(line->substr(i, 1), nullptr, 16);
            }
            if (i == 0)
                return {Kind::Malformed};
            const size_t rest = line->find_first_not_of(" \t", i);
            if (rest != std::string::npos && (*line)[rest] != ';')
                return {Kind::Malformed};
            if (size == 0)
                break;
            if (mText.size() - mAt < size)
                return {Kind::Incomplete};
            mAt += size_t(size);
            line = nextLine();
            if (!line)
                return {mBad ? Kind::Malformed : Kind::Incomplete};
            if (!line->empty())
                return {Kind::Malformed};
        }
        for (;;) {
            std::optional<std::string> line = nextLine();
            if (!line)
                return {mBad ? Kind::Malformed : Kind::Incomplete};
            if (line->empty())
                return done(status, keep);
            std::string name, value;
            if (!field(*line, name, value))
                return {Kind::Malformed};
        }
    }

    // The answer ends here; anything after it means the connection is not kept.
    Verdict done(int status, bool keep) const {
        return {Verdict::Kind::Complete, status, keep && mAt == mText.size(), false};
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
        const size_t from = text.find_first_not_of(" \t");
        if (from == std::string::npos)
            return {};
        return text.substr(from, text.find_last_not_of(" \t") - from + 1);
    }
    static std::vector<std::string> split(const std::string& value) {
        std::vector<std::string> items;
        size_t from = 0;
        for (;;) {
            const size_t comma = value.find(',', from);
            items.push_back(blanksTrimmed(value.substr(from, comma - from)));
            if (comma == std::string::npos)
                return items;
            from = comma + 1;
        }
    }

    const std::string& mText;
    size_t mAt = 0;
    bool mBad = false;
};

// Pages of which the last is unreadable: a piece copied to end right before it makes any read
// past the piece a crash.
class GuardedBuffer {
public:
    GuardedBuffer() {
        mPage = size_t(::sysconf(_SC_PAGESIZE));
        mSize = Pages * mPage;
        void* memory =
            ::mmap(nullptr, mSize + mPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            throw std::runtime_error("cannot map the guarded buffer");
        mBase = static_cast<char*>(memory);
        if (::mprotect(mBase + mSize, mPage, PROT_NONE) != 0)
            throw std::runtime_error("cannot protect the guard page");
    }
    ~GuardedBuffer() { ::munmap(mBase, mSize + mPage); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    const char* Place(const char* data, size_t size) {
        if (size > mSize)
            throw std::runtime_error("piece larger than the guarded buffer");
        char* at = mBase + mSize - size;
        std::memcpy(at, data, size);
        return at;
    }
    static constexpr size_t Pages = 16;

private:
    char* mBase = nullptr;
    size_t mPage = 0;
    size_t mSize = 0;
};

// Feeds text to a fresh reader in pieces cut at the given points, then ends the connection.
Verdict readerVerdict(const std::string& text, const std::vector<size_t>& cuts, GuardedBuffer& guarded) {
    HttpAnswerReader reader;
    size_t from = 0;
    std::optional<HttpAnswerReader::Feed> last;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : text.size();
        const char* piece = guarded.Place(text.data() + from, to - from);
        const HttpAnswerReader::Feed feed = reader.Take(piece, qsizetype(to - from));
        from = to;
        if (feed != HttpAnswerReader::Feed::More) {
            last = feed;
            break;
        }
    }
    using Kind = Verdict::Kind;
    // Bytes after the answer, in a later piece, make the poster drop the connection.
    if (last == HttpAnswerReader::Feed::Complete)
        return {Kind::Complete, reader.Status(), reader.Keep() && from == text.size(), false};
    if (last == HttpAnswerReader::Feed::Malformed)
        return {Kind::Malformed};
    if (last == HttpAnswerReader::Feed::TooLarge)
        throw std::logic_error("no generated answer comes near the limits");
    if (reader.CompleteAtClose())
        return {Kind::Complete, reader.Status(), false, true};
    return {Kind::Incomplete};
}

// Answers from parts chosen at random, most of them well-formed, many of them not.
class AnswerGenerator {
public:
    explicit AnswerGenerator(std::uint64_t seed) : mRandom(seed) {}

    std::string Next() {
        mEnd = pick({"\r\n", "\r\n", "\r\n", "\n"});
        std::string text;
        if (chance(5))
            text += eol();
        for (int interim = int(below(4)) - 1; interim > 0; --interim)
            text += head(pick({"HTTP/1.1 100 Continue", "HTTP/1.1 102 Processing", "HTTP/1.1 103 Early Hints",
                               "HTTP/1.1 199", "HTTP/1.1 1x0 Bad"}),
                         {}) +
                    (chance(10) ? eol() : "");
        const std::string status =
            chance(4)
                ? pick({"HTTP/1.1 099 Low", "HTTP/1.1 2000 Long", "HTTP/1.1 +20 Signed", "http/1.1 200 OK",
                        "HTTP/2 200 OK", "HTTP/1.1  200 OK", "HTTP/1.1 200\tOK", "SSH-2.0-OpenSSH"})
                : pick({"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 201 Created", "HTTP/1.0 200 OK",
                        "HTTP/1.1 500 Oops", "HTTP/1.1 204 No Content", "HTTP/1.1 304 Not Modified",
                        "HTTP/1.1 101 Switching", "HTTP/1.1 200", "HTTP/1.1 404 "});
        std::vector<std::string> fields;
        const int framing = int(below(4)); // by length, chunked, until the end, both named
        if (framing == 0 || framing == 3)
            fields.push_back("Content-Length: " + lengthValue());
        if (chance(8))
            fields.push_back("Content-Length: " + lengthValue());
        if (framing == 1 || framing == 3)
            fields.push_back("Transfer-Encoding: " + codingValue());
        if (chance(8))
            fields.push_back("Transfer-Encoding: " + codingValue());
        if (chance(3))
            fields.push_back("Connection: " +
                             pick({"close", "keep-alive", "Keep-Alive, Upgrade", "CLOSE", "other"}));
        for (int extra = int(below(3)); extra > 0; --extra)
            fields.push_back(chance(4)
                                 ? pick({"No colon here", "Space : before colon", " folded: line",
                                         ": no name", "Bare: carriage\rreturn"})
                                 : pick({"Server: test", "X-Empty:", "Date: Mon, 01 Jan 2024 00:00:00 GMT",
                                         "X-Token!#$: fine"}));
        shuffle(fields);
        text += head(status, fields);
        text += body(framing);
        if (chance(10))
            text += pick({"HTTP/1.1 200 OK\r\n\r\n", "x", "\r\n"}); // more than the answer
        if (chance(12) && !text.empty())
            text[below(text.size())] = pick({"\r", "\n", ":", " ", "0", "x", ";"})[0];
        if (chance(8))
            text.resize(below(text.size() + 1));
        return text;
    }

    size_t Below(size_t n) { return below(n); }

private:
    std::string eol() const { return mEnd; }

    std::string head(const std::string& status, const std::vector<std::string>& fields) const {
        std::string text = status + eol();
        for (const std::string& field : fields)
            text += field + eol();
        return text + eol();
    }

    std::string lengthValue() {
        const size_t length = below(12);
        mLength = length;
        switch (below(24)) {
        case 0:
            return "+" + std::to_string(length);
        case 1:
            return " " + std::to_string(length) + " ";
        case 2:
            return "0x" + std::to_string(length);
        case 3:
            return "-" + std::to_string(length);
        case 4:
            return std::to_string(length) + ", " + std::to_string(length);
        case 5:
            return "99999999999999999999999";
        case 6:
            return "";
        case 7:
            return "1e3";
        default:
            return std::to_string(length);
        }
    }

    std::string codingValue() {
        return pick({"chunked", "chunked", "Chunked", "xchunked", "gzip, chunked", "chunked, gzip",
                     "chunked ", "identity", "gzip,chunked,", "", "not-chunked", "chunkedx"});
    }

    std::string chunkSize(size_t size) {
        char hex[32];
        std::snprintf(hex, sizeof hex, chance(2) ? "%zx" : "%zX", size);
        switch (below(30)) {
        case 0:
            return "+" + std::string(hex);
        case 1:
            return " " + std::string(hex);
        case 2:
            return "0x" + std::string(hex);
        case 3:
            return "-" + std::string(hex);
        case 4:
            return std::string(hex) + " ;name=value";
        case 5:
            return std::string(hex) + ";ext";
        case 6:
            return "000" + std::string(hex);
        case 7:
            return pick({"7fffffffffffffff", "ffffffffffffffff", "10000000000000000", "FFFFFFFF"});
        case 8:
            return std::string(hex) + "g";
        case 9:
            return std::string(hex) + "\t";
        default:
            return hex;
        }
    }

    std::string body(int framing) {
        if (framing == 1 || (framing == 3 && chance(2))) {
            std::string text;
            for (int chunk = int(below(4)); chunk > 0; --chunk) {
                const size_t size = 1 + below(9);
                std::string data(size + (chance(10) ? 1 : 0) - (chance(10) ? 1 : 0), 'd');
                text += chunkSize(size) + eol() + data + (chance(15) ? "" : eol());
            }
            text += pick({"0", "0", "00", "0;last", "0 "}) + eol();
            for (int trailer = int(below(3)); trailer > 0; --trailer)
                text += pick({"Trailer: yes", "Checksum: 1", "broken trailer", " folded"}) + eol();
            return text + eol();
        }
        size_t size = framing == 2 ? below(20) : mLength;
        if (chance(6))
            size += 1;
        else if (chance(6) && size > 0)
            size -= 1;
        return std::string(size, 'b');
    }

    bool chance(int oneIn) { return below(size_t(oneIn)) == 0; }
    size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(mRandom); }
    std::string pick(std::initializer_list<const char*> options) {
        return *(options.begin() + below(options.size()));
    }
    void shuffle(std::vector<std::string>& items) { std::shuffle(items.begin(), items.end(), mRandom); }

    std::mt19937_64 mRandom;
    std::string mEnd = "\r\n";
    size_t mLength = 0;
};

constexpr std::uint64_t Seed = 0x7e55a51bULL;
constexpr int Answers = 120000;

TEST(HttpAnswerReader, AgreesWithTheStrictGrammarOnGeneratedAnswers) {
    AnswerGenerator generate(Seed);
    GuardedBuffer guarded;
    int counts[3] = {0, 0, 0};
    int failures = 0;
    for (int n = 0; n < Answers && failures < 20; ++n) {
        const std::string text = generate.Next();
        const Verdict expected = Reference(text).Judge();
        ++counts[int(expected.What)];
        // Whole, in random pieces, and byte by byte now and then.
        std::vector<std::vector<size_t>> feeds{{}};
        std::vector<size_t> cuts;
        for (size_t at = 1 + generate.Below(8); at < text.size(); at += 1 + generate.Below(24))
            cuts.push_back(at);
        feeds.push_back(cuts);
        if (n % 50 == 0) {
            std::vector<size_t> bytes;
            for (size_t at = 1; at < text.size(); ++at)
                bytes.push_back(at);
            feeds.push_back(bytes);
        }
        for (const auto& feed : feeds) {
            const Verdict got = readerVerdict(text, feed, guarded);
            if (!(got == expected)) {
                ++failures;
                ADD_FAILURE() << "answer " << n << " in " << feed.size() + 1 << " pieces: expected "
                              << describe(expected) << ", read as " << describe(got) << "\n"
                              << testing::PrintToString(text);
                break;
            }
        }
    }
    // The generator reaches every kind of verdict, each often.
    for (const int count : counts)
        EXPECT_GT(count, Answers / 20);
    std::printf("seed %#llx: %d answers, %d complete, %d malformed, %d incomplete\n",
                (unsigned long long)Seed, Answers, counts[0], counts[1], counts[2]);
}

// Every answer cut off at every position: never complete before its end, and judged as the
// grammar judges the part that came.
TEST(HttpAnswerReader, AnAnswerCutAtEveryPositionIsJudgedAsItsPart) {
    std::vector<std::string> answers{
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\n"
        "Transfer-Encoding: gzip, chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
        "HTTP/1.0 202 Accepted\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "\r\nHTTP/1.1 204 No Content\nServer: x\n\n",
    };
    AnswerGenerator generate(Seed + 1);
    for (int n = 0; n < 2000; ++n)
        answers.push_back(generate.Next());
    GuardedBuffer guarded;
    int failures = 0;
    for (const std::string& whole : answers) {
        for (size_t size = 0; size <= whole.size() && failures < 20; ++size) {
            const std::string part = whole.substr(0, size);
            const Verdict expected = Reference(part).Judge();
            const Verdict got = readerVerdict(part, {}, guarded);
            if (!(got == expected)) {
                ++failures;
                ADD_FAILURE() << "cut at " << size << ": expected " << describe(expected) << ", read as "
                              << describe(got) << "\n"
                              << testing::PrintToString(whole);
            }
        }
    }
}

// The forms the strict reading exists for, one by one.
TEST(HttpAnswerReader, LenientFormsAreRefused) {
    const std::pair<const char*, Verdict::Kind> cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n",
         Verdict::Kind::Malformed},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n",
         Verdict::Kind::Malformed},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n",
         Verdict::Kind::Malformed},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", Verdict::Kind::Malformed},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
         Verdict::Kind::Malformed},
        {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", Verdict::Kind::Malformed},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", Verdict::Kind::Malformed},
        {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", Verdict::Kind::Malformed},
        // Not chunked: the body runs to the end of the connection, the chunk framing with it.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", Verdict::Kind::Complete},
    };
    GuardedBuffer guarded;
    for (const auto& [text, kind] : cases) {
        const Verdict got = readerVerdict(text, {}, guarded);
        EXPECT_EQ(int(got.What), int(kind)) << text;
        EXPECT_TRUE(got == Reference(text).Judge()) << text;
        if (kind == Verdict::Kind::Complete) {
            EXPECT_TRUE(got.AtClose) << text;
        }
    }
}

} // namespace
