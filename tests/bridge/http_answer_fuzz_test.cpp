// The poster's answer reader against generated answers: well-formed ones in every framing and
// the lenient or hostile forms a peer may send (odd chunk sizes, conflicting lengths, codings
// that only look like "chunked", interim answers, trailers, folded lines, control bytes,
// cut-off answers). Each answer is judged by the strict grammar in support/http_answer_grammar.h,
// and the reader, fed in pieces that each end right at an unreadable page, must come to the same
// verdict (see Agrees for the moments at which it may judge) without crashing or reading a byte
// past what it was given. The seed is fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "bridge/http_answer_reader.h"
#include "support/http_answer_grammar.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// Pages of which the last is unreadable: a piece copied to end right before it makes any read
// past the piece a crash.
class GuardedBuffer {
public:
    // Maps Pages usable pages plus one more and makes the extra page inaccessible. With 4096-byte
    // pages, mSize is 65536 and the guard page starts at mBase + 65536.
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
    // Unmaps the guard page as well, since the mapping covered mSize + mPage.
    ~GuardedBuffer() { ::munmap(mBase, mSize + mPage); }
    // Copying is deleted because two owners would unmap the same region twice.
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // Copies the piece so its last byte sits right before the guard page, so any read one byte
    // past size faults at once. A 10-byte piece in a 65536-byte area lands at offset 65526. Each
    // call overwrites the area, so a returned pointer holds only until the next Place.
    const char* Place(const char* data, size_t size) {
        if (size > mSize)
            throw std::runtime_error("piece larger than the guarded buffer");
        // For size 0 this points at the guard page itself, so even reading the first byte of an
        // empty piece faults.
        char* at = mBase + mSize - size;
        std::memcpy(at, data, size);
        return at;
    }
    // Bounds the largest piece: a whole generated answer must fit, since each answer is also fed
    // in one piece.
    static constexpr size_t Pages = 16;

private:
    char* mBase = nullptr;
    size_t mPage = 0;
    size_t mSize = 0;
};

// Feeds text to a fresh reader in pieces cut at the given points, then ends the connection.
AnswerVerdict readerVerdict(const std::string& text, const std::vector<size_t>& cuts,
                            GuardedBuffer& guarded) {
    // A fresh reader on each call, so no state from an earlier text carries over.
    HttpAnswerReader reader;
    size_t from = 0;
    std::optional<HttpAnswerReader::Feed> last;
    // Makes cuts.size() + 1 pieces, the last running to the end. Text of 10 bytes with cuts {3, 7}
    // gives [0,3), [3,7) and [7,10). Cuts must ascend and stay within text.size().
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : text.size();
        const char* piece = guarded.Place(text.data() + from, to - from);
        const HttpAnswerReader::Feed feed = reader.Take(piece, to - from);
        from = to;
        // Stops at the first verdict other than More, so bytes after a finished answer never reach
        // the reader. From then on, from marks how much was given, which decides keep below.
        if (feed != HttpAnswerReader::Feed::More) {
            last = feed;
            break;
        }
    }
    using Kind = AnswerVerdict::Kind;
    // Bytes after the answer, in a later piece, make the poster drop the connection.
    if (last == HttpAnswerReader::Feed::Complete)
        return {Kind::Complete, reader.Status(), reader.Keep() && from == text.size(), false};
    if (last == HttpAnswerReader::Feed::Malformed)
        return {Kind::Malformed};
    // No generated answer is meant to reach the reader's limits, so this stops the test instead of
    // being compared.
    if (last == HttpAnswerReader::Feed::TooLarge)
        throw std::logic_error("no generated answer comes near the limits");
    // The reader still wanted bytes when the text ran out. Ending the connection can finish an
    // answer whose body runs to the close; that counts as Complete, never kept, with the close
    // flag set.
    if (reader.CompleteAtClose())
        return {Kind::Complete, reader.Status(), false, true};
    // Anything left is an answer cut off before its end.
    return {Kind::Incomplete};
}

// Whether the reader, fed text in the pieces cuts makes, agrees with the grammar's verdict
// expected; whole is what text is the beginning of.
bool readerAgrees(const std::string& text, const std::vector<size_t>& cuts, const AnswerVerdict& expected,
                  const std::string& whole, GuardedBuffer& guarded, AnswerVerdict& got) {
    // got is set whatever the outcome, so a caller can print it when the verdicts differ.
    got = readerVerdict(text, cuts, guarded);
    // The lambda lets Agrees ask how the reader judges text with extra bytes appended, fed at the
    // same cuts, so the extra bytes join the last piece.
    return Agrees(expected, got, text, Continuation(whole, text.size()),
                  [&](const std::string& extra) { return readerVerdict(text + extra, cuts, guarded); });
}

// Answers from parts chosen at random, most of them well-formed, many of them not.
class AnswerGenerator {
public:
    // Every random choice, including the test's cut points, comes from mRandom, so one seed gives
    // one sequence of answers.
    explicit AnswerGenerator(std::uint64_t seed) : mRandom(seed) {}

    std::string Next() {
        // One answer in ten uses bare LF throughout (head, chunk lines and trailers), since eol()
        // returns mEnd.
        mEnd = chance(10) ? "\n" : "\r\n";
        std::string text;
        // One answer in five starts with an empty line before any status line.
        if (chance(5))
            text += eol();
        // below(4) - 1 runs from -1 to 2, so zero, one or two interim heads are added. A draw of 3
        // gives two heads; a draw of 0 or 1 gives none.
        for (int interim = int(below(4)) - 1; interim > 0; --interim)
            text += head(pick({"HTTP/1.1 100 Continue", "HTTP/1.1 102 Processing", "HTTP/1.1 103 Early Hints",
                               "HTTP/1.1 199", "HTTP/1.1 1x0 Bad"}),
                         {}) +
                    (chance(10) ? eol() : "");
        // One status line in four comes from the malformed list.
        const std::string status =
            chance(4) ? pick({"HTTP/1.1 099 Low", "HTTP/1.1 2000 Long", "HTTP/1.1 +20 Signed",
                              "http/1.1 200 OK", "HTTP/2 200 OK", "HTTP/1.1  200 OK", "HTTP/1.1 200\tOK",
                              "SSH-2.0-OpenSSH", "HTTP/1.2 200 OK", "HTTP/1.1 200 O\x01K"})
                      : pick({"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 201 Created", "HTTP/1.0 200 OK",
                              "HTTP/1.1 500 Oops", "HTTP/1.1 204 No Content", "HTTP/1.1 304 Not Modified",
                              "HTTP/1.1 101 Switching", "HTTP/1.1 200", "HTTP/1.1 404 "});
        std::vector<std::string> fields;
        const int framing = int(below(4)); // by length, chunked, until the end, both named
        // Framing 3 names both a length and a coding, giving the conflicting case.
        if (framing == 0 || framing == 3)
            fields.push_back("Content-Length: " + lengthValue());
        // A second Content-Length one time in eight. lengthValue draws anew, so the two may
        // differ; mLength keeps only the last.
        if (chance(8))
            fields.push_back("Content-Length: " + lengthValue());
        if (framing == 1 || framing == 3)
            fields.push_back("Transfer-Encoding: " + codingValue());
        if (chance(8))
            fields.push_back("Transfer-Encoding: " + codingValue());
        if (chance(3))
            fields.push_back(pick({"Connection: ", "Connection: ", "Proxy-Connection: "}) +
                             pick({"close", "keep-alive", "Keep-Alive, Upgrade", "CLOSE", "other",
                                   "keep-alive, close", ",close,", "clo se"}));
        // Up to two extra fields, a quarter of them from the malformed list.
        for (int extra = int(below(3)); extra > 0; --extra)
            fields.push_back(
                chance(4)
                    ? pick({"No colon here", "Space : before colon", " folded: line", "\tfolded", ": no name",
                            "Bare: carriage\rreturn", "X-Control: a\x01b", "X-Delete: \x7f"})
                    : pick({"Server: test", "X-Empty:", "Date: Mon, 01 Jan 2024 00:00:00 GMT",
                            "X-Token!#$: fine", "X-Text: caf\xc3\xa9\tau lait"}));
        // The explicit length keeps the NUL, which a plain C string would end at.
        if (chance(40))
            fields.push_back(std::string("X-Nul: a\0b", 10));
        // Shuffled so the framing fields appear in any order and position.
        shuffle(fields);
        text += head(status, fields);
        // For framings 0 and 3, body uses mLength from this answer's last lengthValue call.
        text += body(framing);
        // Bytes after the answer, which the poster must not take as part of it.
        if (chance(10))
            text += pick({"HTTP/1.1 200 OK\r\n\r\n", "x", "\r\n"}); // more than the answer
        // One answer in twelve has a single byte overwritten at a random position.
        if (chance(12) && !text.empty())
            text[below(text.size())] = pick({"\r", "\n", ":", " ", "0", "x", ";", "\"", "\t"})[0];
        // One answer in eight is cut to a random length, from empty to whole.
        if (chance(8))
            text.resize(below(text.size() + 1));
        return text;
    }

    // Draws from the same stream as the answers, so the cut points also follow the seed.
    size_t Below(size_t n) { return below(n); }

private:
    std::string eol() const { return mEnd; }

    // The status line, one line per field, then the empty line that ends the head.
    std::string head(const std::string& status, const std::vector<std::string>& fields) const {
        std::string text = status + eol();
        for (const std::string& field : fields)
            text += field + eol();
        return text + eol();
    }

    // Records the drawn length in mLength even when the written value is not a plain number, so
    // the body still follows it. Cases 0 to 7 each come one time in 24; a plain number comes 16
    // times in 24.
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
        // Repeated entries weight the pick: "chunked" alone comes two times in 15.
        return pick({"chunked", "chunked", "Chunked", "xchunked", "gzip, chunked", "chunked, gzip",
                     "chunked ", "identity", "gzip,chunked,", "", "not-chunked", "chunkedx",
                     "chunked, chunked", "gzip x, chunked", "chunked;q=1"});
    }

    // The 32-byte buffer holds any size_t in hex. Cases 0 to 16 each come one time in 40; the
    // plain hex size comes the other 23 times.
    std::string chunkSize(size_t size) {
        char hex[32];
        std::snprintf(hex, sizeof hex, chance(2) ? "%zx" : "%zX", size);
        switch (below(40)) {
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
        case 10:
            return std::string(hex) + ";q=\"v;w\"";
        case 11:
            return std::string(hex) + ";q=\"open";
        case 12:
            return std::string(hex) + ";q=\"a\nb\"";
        case 13:
            return std::string(hex) + "; q = v ;r";
        case 14:
            return std::string(hex) + ";q=v ";
        case 15:
            return std::string(hex) + ";";
        case 16:
            return std::string(hex) + ";q=\"a\\\"b\"";
        default:
            return hex;
        }
    }

    // Chunked for framing 1, and half the time for framing 3; otherwise a plain body.
    std::string body(int framing) {
        if (framing == 1 || (framing == 3 && chance(2))) {
            std::string text;
            // Zero to three data chunks, each declaring 1 to 9 bytes.
            for (int chunk = int(below(4)); chunk > 0; --chunk) {
                const size_t size = 1 + below(9);
                // The data may be one byte longer, one shorter, both or neither, each with a
                // one-in-ten chance, so it can disagree with the declared size. Size is at least
                // 1, so a size of 1 made one shorter gives empty data, never an underflow.
                std::string data(size + (chance(10) ? 1 : 0) - (chance(10) ? 1 : 0), 'd');
                // One chunk in fifteen lacks the line end after its data.
                text += chunkSize(size) + eol() + data + (chance(15) ? "" : eol());
            }
            // The last-chunk line, then zero to two trailer lines and the empty line that ends the
            // answer.
            text += pick({"0", "0", "00", "0;last", "0 ", "0;q=\"x\""}) + eol();
            for (int trailer = int(below(3)); trailer > 0; --trailer)
                text += pick({"Trailer: yes", "Checksum: 1", "broken trailer", " folded", "\tfolded",
                              "Content-Length: 1", "Connection: close"}) +
                        eol();
            return text + eol();
        }
        // Framing 2 names no length, so its body is 0 to 19 bytes and ends with the connection.
        size_t size = framing == 2 ? below(20) : mLength;
        // One body in six is a byte too long; of the rest, one in six is a byte short when it has
        // any bytes.
        if (chance(6))
            size += 1;
        else if (chance(6) && size > 0)
            size -= 1;
        return std::string(size, 'b');
    }

    // True with probability 1/oneIn; chance(10) holds one time in ten.
    bool chance(int oneIn) { return below(size_t(oneIn)) == 0; }
    // n == 0 returns 0, because the range 0 to n - 1 would wrap around for an unsigned n.
    size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(mRandom); }
    std::string pick(std::initializer_list<const char*> options) {
        // A uniform index into the list, so duplicated entries weigh more.
        return *(options.begin() + below(options.size()));
    }
    void shuffle(std::vector<std::string>& items) { std::shuffle(items.begin(), items.end(), mRandom); }

    std::mt19937_64 mRandom;
    std::string mEnd = "\r\n";
    size_t mLength = 0;
};

constexpr std::uint64_t Seed = 0x7e55a51bULL;
constexpr int Answers = 120000;

// Checks the reader against the grammar for each generated answer, fed whole, fed in random
// pieces, and now and then fed one byte at a time.
TEST(HttpAnswerReader, AgreesWithTheStrictGrammarOnGeneratedAnswers) {
    AnswerGenerator generate(Seed);
    GuardedBuffer guarded;
    // Indexed by verdict kind; the printout below reads them as complete, malformed and
    // incomplete.
    int counts[3] = {0, 0, 0};
    int failures = 0;
    // Stops after 20 failures so one mismatch does not flood the log.
    for (int n = 0; n < Answers && failures < 20; ++n) {
        const std::string text = generate.Next();
        const AnswerVerdict expected = AnswerGrammar(text).Judge();
        ++counts[int(expected.What)];
        // Whole, in random pieces, and byte by byte now and then.
        std::vector<std::vector<size_t>> feeds{{}};
        std::vector<size_t> cuts;
        // The first cut falls at 1 to 8 and each later gap is 1 to 24, with no cut at 0 or at the
        // end, so no piece is empty. Draws of 2 and 4 give cuts at 3 and 8.
        for (size_t at = 1 + generate.Below(8); at < text.size(); at += 1 + generate.Below(24))
            cuts.push_back(at);
        feeds.push_back(cuts);
        // Every fiftieth answer is also fed one byte per piece: a 40-byte text gives 39 cuts.
        if (n % 50 == 0) {
            std::vector<size_t> bytes;
            for (size_t at = 1; at < text.size(); ++at)
                bytes.push_back(at);
            feeds.push_back(bytes);
        }
        // After the first feed that disagrees, the answer's other feeds are skipped, so each
        // answer counts once.
        for (const auto& feed : feeds) {
            AnswerVerdict got;
            if (!readerAgrees(text, feed, expected, text, guarded, got)) {
                ++failures;
                ADD_FAILURE() << "answer " << n << " in " << feed.size() + 1 << " pieces: expected "
                              << Describe(expected) << ", read as " << Describe(got) << "\n"
                              << testing::PrintToString(text);
                break;
            }
        }
    }
    // The generator reaches every kind of verdict, each often.
    for (const int count : counts)
        EXPECT_GT(count, Answers / 20);
    // Prints the seed and the spread of verdicts, so a run can be repeated and compared.
    std::printf("seed %#llx: %d answers, %d complete, %d malformed, %d incomplete\n",
                (unsigned long long)Seed, Answers, counts[0], counts[1], counts[2]);
}

// Every answer cut off at every position: never complete before its end, and judged as the
// grammar judges the part that came.
TEST(HttpAnswerReader, AnAnswerCutAtEveryPositionIsJudgedAsItsPart) {
    // Hand-written answers go first: interim heads, chunk extensions with quoted text, trailers,
    // leading empty lines and bare LF.
    std::vector<std::string> answers{
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\n"
        "Transfer-Encoding: gzip, chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
        "HTTP/1.0 202 Accepted\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "\r\n\r\nHTTP/1.1 204 No Content\r\nServer: x\r\n\r\n",
        "\r\nHTTP/1.1 204 No Content\nServer: x\n\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;q=\"a;b\\\"c\" ; r\r\nhello\r\n0\r\nX: "
        "1\r\n\r\n",
    };
    // Seed + 1 gives a different set of answers from the first test.
    AnswerGenerator generate(Seed + 1);
    for (int n = 0; n < 2000; ++n)
        answers.push_back(generate.Next());
    GuardedBuffer guarded;
    int failures = 0;
    for (const std::string& whole : answers) {
        // Every prefix from empty to whole. whole lets Agrees see what the part continues into.
        for (size_t size = 0; size <= whole.size() && failures < 20; ++size) {
            const std::string part = whole.substr(0, size);
            // The grammar judges the part alone, as if nothing more had come.
            const AnswerVerdict expected = AnswerGrammar(part).Judge();
            AnswerVerdict got;
            // Each part is fed in a single piece.
            if (!readerAgrees(part, {}, expected, whole, guarded, got)) {
                ++failures;
                ADD_FAILURE() << "cut at " << size << ": expected " << Describe(expected) << ", read as "
                              << Describe(got) << "\n"
                              << testing::PrintToString(whole);
            }
        }
    }
}

// The forms the strict reading exists for, one by one; those after the first group are ones
// the parser alone would take.
TEST(HttpAnswerReader, LenientFormsAreRefused) {
    using Kind = AnswerVerdict::Kind;
    using namespace std::string_literals;
    // A Complete verdict lists the status, then whether the connection is kept, then whether the
    // answer ended with the close.
    const std::pair<std::string, AnswerVerdict> cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 0\r\n\r\n"s, {Kind::Malformed}},
        // Not chunked: the body runs to the end of the connection, the chunk framing with it.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
         {Kind::Complete, 200, false, true}},

        {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\nhello", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip x, chunked\r\n\r\n0\r\n\r\n", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX: a\r\n b\r\n\r\nhello", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n\tfolded\r\n\r\n",
         {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nhello", {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;q=\"a\nb\"\r\nhello\r\n0\r\n\r\n",
         {Kind::Malformed}},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;q=\"open\r\nhello\r\n0\r\n\r\n",
         {Kind::Malformed}},
        {"HTTP/1.1 099 Low\r\nContent-Length: 0\r\n\r\n", {Kind::Malformed}},
        // Status lines too short for the parser to judge without more bytes.
        {" \r\n", {Kind::Malformed}},
        {"HTTP/1.1 2\r\n", {Kind::Malformed}},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n",
         {Kind::Complete, 200}},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
         {Kind::Complete, 200, true}},
    };
    GuardedBuffer guarded;
    for (const auto& [text, expected] : cases) {
        // Each case is fed whole, in one piece.
        const AnswerVerdict got = readerVerdict(text, {}, guarded);
        EXPECT_TRUE(got == expected) << testing::PrintToString(text) << ": " << Describe(got);
        // Comparing with the grammar as well makes the table check the grammar too.
        EXPECT_TRUE(got == AnswerGrammar(text).Judge()) << testing::PrintToString(text);
    }
}

} // namespace
