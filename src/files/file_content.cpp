#include "files/file_content.h"

#include <array>

#include "platform/file_system.h"

namespace TessavinBundle {

namespace {

constexpr qsizetype LineLength = 76;

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks in the decoding table beside the sextets' values.
constexpr quint8 Blank = 64;
constexpr quint8 Padding = 65;
constexpr quint8 Invalid = 66;

// Appends encoded text to out, breaking lines every 76 characters of the whole text.
void appendLines(std::string& out, qsizetype& column, const QByteArray& encoded) {
    const char* next = encoded.constData();
    qsizetype left = encoded.size();
    while (left > 0) {
        if (column == LineLength) {
            out.push_back('\n');
            column = 0;
        }
        const qsizetype take = std::min(left, LineLength - column);
        out.append(next, size_t(take));
        column += take;
        next += take;
        left -= take;
    }
}

size_t encodedSize(qint64 bytes) {
    const qint64 characters = (bytes + 2) / 3 * 4;
    return size_t(characters + (characters > 0 ? (characters - 1) / LineLength : 0));
}

} // namespace

std::string Base64Lines(QByteArrayView bytes) {
    std::string out;
    out.reserve(encodedSize(bytes.size()));
    qsizetype column = 0;
    appendLines(out, column, QByteArray::fromRawData(bytes.data(), bytes.size()).toBase64());
    return out;
}

std::string ReadFileBase64(const QString& nativePath, const std::function<void()>& opened) {
    std::string out;
    qsizetype column = 0;
    Platform::ReadFile(
        nativePath, MaxFileReadSize,
        [&](qint64 size) {
            if (opened)
                opened();
            out.reserve(encodedSize(size));
        },
        [&](const char* bytes, qsizetype count) {
            // Every piece but the last is a whole number of 3-byte groups, so the pieces'
            // encodings join without padding in between.
            appendLines(out, column, QByteArray::fromRawData(bytes, count).toBase64());
        });
    return out;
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

    QByteArray out(qsizetype(text.size() / 4 * 3), Qt::Uninitialized);
    char* next = out.data();
    quint32 group = 0; // the sextets of the group being read, oldest highest
    int filled = 0;    // how many of them there are
    int padding = 0;   // padding characters seen; padding ends the text
    for (const char c : text) {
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
