#pragma once
// Whole-file content as it crosses the page bridge: standard Base64 (RFC 4648, padded).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace TessavinBundle {

// The whole content travels in one message, so a read stops here rather than exhaust memory on
// a huge file or a device that never ends.
constexpr qint64 MaxFileReadSize = qint64(1) << 30;

// Base64 in lines of 76 characters joined by "\n", no line break after the last one; empty for
// no bytes.
std::string Base64Lines(QByteArrayView bytes);

// A whole file's bytes as Base64Lines, read and encoded piece by piece so that the raw bytes
// are never held whole beside their encoding. opened runs once the file has been opened.
// lineBreak joins the lines: "\\n" (backslash, n) writes the text as it stands inside a JSON
// string, ready for a message body. Throws IOError.
std::string ReadFileBase64(const QString& nativePath, const std::function<void()>& opened = {},
                           std::string_view lineBreak = "\n");
// The same appended to out, which opened may still extend before the content comes; room for
// the content and a few characters after it is reserved at once.
void AppendFileBase64(std::string& out, const QString& nativePath, const std::function<void()>& opened,
                      std::string_view lineBreak);
void AppendFileBase64(QByteArray& out, const QString& nativePath, const std::function<void()>& opened,
                      std::string_view lineBreak);

// The bytes of standard, padded Base64 text; blanks, tabs and line breaks between characters
// are ignored. nullopt for anything else: another alphabet, a character out of place, padding
// inside the text or a length that is not a whole number of groups.
std::optional<QByteArray> DecodeBase64(std::string_view text);

} // namespace TessavinBundle
