#include "files/file_content.h"

#include "platform/file_system.h"

namespace TessavinBundle {

namespace {

constexpr qsizetype LineLength = 76;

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
    constexpr qsizetype BlockSize = 64 * 1024; // a whole number of 4-character groups
    QByteArray out;
    out.reserve(qsizetype(text.size() / 4 * 3));
    QByteArray block;
    block.reserve(BlockSize);
    bool padded = false; // padding ends the text: nothing may follow it
    const auto flush = [&]() -> bool {
        if (block.isEmpty())
            return true;
        if (padded || block.size() % 4 != 0)
            return false;
        padded = block.endsWith('=');
        const auto result = QByteArray::fromBase64Encoding(
            block, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        if (!result)
            return false;
        out.append(result.decoded);
        block.resize(0);
        return true;
    };
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f')
            continue;
        block.append(c);
        if (block.size() == BlockSize && !flush())
            return std::nullopt;
    }
    if (!flush())
        return std::nullopt;
    return out;
}

} // namespace TessavinBundle
