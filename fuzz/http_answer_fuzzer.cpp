// libFuzzer harness for the poster's answer reader. The input's first two bytes choose where it
// is cut into pieces; the rest is the answer. Each piece is handed over in a buffer of its exact
// size (AddressSanitizer stops a read past it), and the reader's verdict is held to the grammar
// of tests/support/http_answer_grammar.h, as the generated-answer test holds it. Any
// disagreement, and any answer the limits cut off (none this small should be), ends the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/http_answer_reader.h"
#include "support/http_answer_grammar.h"

namespace {

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

AnswerVerdict readerVerdict(const std::string& text, const std::vector<std::size_t>& cuts) {
    HttpAnswerReader reader;
    std::size_t from = 0;
    std::optional<HttpAnswerReader::Feed> last;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
        const std::size_t size = to - from;
        const auto piece = std::make_unique<char[]>(size);
        std::copy(text.data() + from, text.data() + to, piece.get());
        const HttpAnswerReader::Feed feed = reader.Take(piece.get(), size);
        from = to;
        if (feed != HttpAnswerReader::Feed::More) {
            last = feed;
            break;
        }
    }
    using Kind = AnswerVerdict::Kind;
    if (last == HttpAnswerReader::Feed::Complete)
        return {Kind::Complete, reader.Status(), reader.Keep() && from == text.size(), false};
    if (last == HttpAnswerReader::Feed::Malformed)
        return {Kind::Malformed};
    if (last == HttpAnswerReader::Feed::TooLarge) {
        std::fprintf(stderr, "an answer of %zu bytes passed the reader's limits\n", text.size());
        std::abort();
    }
    if (reader.CompleteAtClose())
        return {Kind::Complete, reader.Status(), false, true};
    return {Kind::Incomplete};
}

void check(const std::string& text, const std::vector<std::size_t>& cuts) {
    const AnswerVerdict expected = AnswerGrammar(text).Judge();
    const AnswerVerdict got = readerVerdict(text, cuts);
    const bool agrees = Agrees(expected, got, text, Continuation(text, text.size()),
                               [&](const std::string& extra) { return readerVerdict(text + extra, cuts); });
    if (agrees)
        return;
    std::fprintf(stderr, "the grammar says %s, the reader (in %zu pieces) %s\n", Describe(expected).c_str(),
                 cuts.size() + 1, Describe(got).c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // Piece sizes from 1 to 32 drawn from the first two bytes; 0 there: the answer in one piece.
    std::uint32_t state = std::uint32_t(data[0]) << 8 | data[1];
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    std::vector<std::size_t> cuts;
    if (state != 0) {
        for (std::size_t at = 0;;) {
            state = state * 1103515245u + 12345u;
            at += 1 + (state >> 16) % 32;
            if (at >= text.size())
                break;
            cuts.push_back(at);
        }
    }
    check(text, cuts);
    // And whole, when it was cut: the verdict must not depend on the pieces.
    if (!cuts.empty())
        check(text, {});
    return 0;
}
