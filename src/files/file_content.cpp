#include "files/file_content.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/file_system.h"
#include "platform/memory.h"

namespace TessavinBundle {

namespace {

constexpr qsizetype LineLength = 76;

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks in the decoding table beside the sextets' values.
constexpr quint8 Blank = 64;
constexpr quint8 Padding = 65;
constexpr quint8 Invalid = 66;

// Every pair of sextets (the upper or lower half of a group of three bytes) as its two
// characters: one lookup per two characters instead of one per character.
constexpr auto Pairs = [] {
    std::array<char, 2 * 4096> pairs{};
    for (int i = 0; i < 4096; ++i) {
        pairs[size_t(2 * i)] = Alphabet[i >> 6];
        pairs[size_t(2 * i + 1)] = Alphabet[i & 63];
    }
    return pairs;
}();

// Encodes bytes to Base64, appending to out and breaking lines every 76 characters of the
// whole text; column is the length of the text's last line so far. Every call but the last
// must take a whole number of 3-byte groups.
template <typename Text> class LineEncoder {
public:
    LineEncoder(Text& out, std::string_view lineBreak) : mOut(out), mBreak(lineBreak) {}

    void Append(const char* bytes, qsizetype count) {
        const auto* in = reinterpret_cast<const unsigned char*>(bytes);
        const qsizetype groups = count / 3;
        const qsizetype rest = count % 3;
        // Room for every character and line break of this call, trimmed to what was written.
        const auto start = mOut.size();
        mOut.resize(start +
                    decltype(start)(size_t(groups + 1) * 4 + size_t(groups / 19 + 2) * mBreak.size()));
        char* next = mOut.data() + start;
        for (qsizetype g = 0; g < groups; ++g, in += 3) {
            if (mColumn == LineLength) {
                next = std::copy(mBreak.begin(), mBreak.end(), next);
                mColumn = 0;
            }
            const unsigned group = unsigned(in[0]) << 16 | unsigned(in[1]) << 8 | in[2];
            std::memcpy(next, &Pairs[2 * (group >> 12)], 2);
            std::memcpy(next + 2, &Pairs[2 * (group & 4095)], 2);
            next += 4;
            mColumn += 4;
        }
        if (rest > 0) {
            if (mColumn == LineLength) {
                next = std::copy(mBreak.begin(), mBreak.end(), next);
                mColumn = 0;
            }
            const unsigned group = unsigned(in[0]) << 16 | (rest == 2 ? unsigned(in[1]) << 8 : 0);
            next[0] = Alphabet[group >> 18];
            next[1] = Alphabet[(group >> 12) & 63];
            next[2] = rest == 2 ? Alphabet[(group >> 6) & 63] : '=';
            next[3] = '=';
            next += 4;
            mColumn += 4;
        }
        mOut.resize(decltype(start)(next - mOut.data()));
    }

private:
    Text& mOut;
    const std::string_view mBreak;
    qsizetype mColumn = 0;
};

size_t encodedSize(qint64 bytes, size_t lineBreak) {
    const qint64 characters = (bytes + 2) / 3 * 4;
    return size_t(characters) + (characters > 0 ? size_t((characters - 1) / LineLength) * lineBreak : 0);
}

} // namespace

std::string Base64Lines(QByteArrayView bytes) {
    std::string out;
    out.reserve(encodedSize(bytes.size(), 1) + 20);
    LineEncoder<std::string>(out, "\n").Append(bytes.data(), bytes.size());
    return out;
}

std::string ReadFileBase64(const QString& nativePath, const std::function<void()>& opened,
                           std::string_view lineBreak) {
    std::string out;
    AppendFileBase64(out, nativePath, opened, lineBreak);
    return out;
}

namespace {

template <typename Text>
void appendFileBase64(Text& out, const QString& nativePath, const std::function<void()>& opened,
                      std::string_view lineBreak) {
    LineEncoder<Text> encoder(out, lineBreak);
    Platform::ReadFile(
        nativePath, MaxFileReadSize,
        [&](qint64 size) {
            if (opened)
                opened();
            // With the encoder's slack for its last piece and room for a closing text, so that
            // the text never moves.
            out.reserve(out.size() + decltype(out.size())(encodedSize(size, lineBreak.size()) + 32 +
                                                          4 * lineBreak.size()));
            Platform::AdviseLargeBuffer(out.data() + out.size(), size_t(out.capacity() - out.size()));
        },
        // Every piece but the last is a whole number of 3-byte groups, so the pieces'
        // encodings join without padding in between.
        [&](const char* bytes, qsizetype count) { encoder.Append(bytes, count); });
}

} // namespace

void AppendFileBase64(std::string& out, const QString& nativePath, const std::function<void()>& opened,
                      std::string_view lineBreak) {
    appendFileBase64(out, nativePath, opened, lineBreak);
}

void AppendFileBase64(QByteArray& out, const QString& nativePath, const std::function<void()>& opened,
                      std::string_view lineBreak) {
    appendFileBase64(out, nativePath, opened, lineBreak);
}

std::optional<QByteArray> DecodeBase64(std::string_view text) {
    // One pass, straight into the result: a whole file's text is decoded here, so neither a
    // copy of it nor a character-by-character append may stand in the way.
    static constexpr auto Values = [] {
        std::array<quint8, 256> values{};
        values.fill(Invalid);
        for (int i = 0; i < 64; ++i)
            values[quint8(Alphabet[i])] = quint8(i);
        for (const char blank : {' ', '\n', '\r', '\t', '\f'})
            values[quint8(blank)] = Blank;
        values[quint8('=')] = Padding;
        return values;
    }();

    // Each place of a group with its sextet already shifted there; NotPlain for every other
    // character.
    static constexpr quint32 NotPlain = 0x80000000u;
    static constexpr auto Placed = [] {
        std::array<std::array<quint32, 256>, 4> placed{};
        for (int place = 0; place < 4; ++place) {
            placed[size_t(place)].fill(NotPlain);
            for (int i = 0; i < 64; ++i)
                placed[size_t(place)][quint8(Alphabet[i])] = quint32(i) << (18 - 6 * place);
        }
        return placed;
    }();

    QByteArray out(qsizetype(text.size() / 4 * 3), Qt::Uninitialized);
    Platform::AdviseLargeBuffer(out.data(), size_t(out.size()));
    char* next = out.data();
    // Whole groups of four plain characters, and the line feeds between them (the page's own
    // encoding has none, the host's file reads have one every LineLength characters): a lookup per
    // character and one test per group. The first other character is left to the loop below.
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    size_t at = 0;
    while (at + 4 <= text.size()) {
        const quint32 group =
            Placed[0][in[at]] | Placed[1][in[at + 1]] | Placed[2][in[at + 2]] | Placed[3][in[at + 3]];
        if (group & NotPlain) {
            if (in[at] != '\n')
                break;
            ++at;
            continue;
        }
        next[0] = char(group >> 16);
        next[1] = char(group >> 8);
        next[2] = char(group);
        next += 3;
        at += 4;
    }

    quint32 group = 0; // the sextets of the group being read, oldest highest
    int filled = 0;    // how many of them there are
    int padding = 0;   // padding characters seen; padding ends the text
    for (const char c : text.substr(at)) {
        const quint8 value = Values[quint8(c)];
        if (value < 64) {
            if (padding > 0)
                return std::nullopt;
            group = group << 6 | value;
            if (++filled == 4) {
                next[0] = char(group >> 16);
                next[1] = char(group >> 8);
                next[2] = char(group);
                next += 3;
                group = 0;
                filled = 0;
            }
        } else if (value == Padding) {
            // One "=" after three characters of a group or two after two.
            if (filled + ++padding > 4 || filled < 2)
                return std::nullopt;
        } else if (value != Blank) {
            return std::nullopt;
        }
    }
    if (padding > 0) {
        if (filled + padding != 4)
            return std::nullopt;
        // The bits of the last character that fall beyond the last byte are dropped.
        group <<= 6 * padding;
        *next++ = char(group >> 16);
        if (filled == 3)
            *next++ = char(group >> 8);
    } else if (filled != 0) {
        return std::nullopt;
    }
    out.truncate(next - out.constData());
    return out;
}

} // namespace TessavinBundle
