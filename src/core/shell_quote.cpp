#include "core/shell_quote.h"

namespace TessavinBundle {

namespace {

// A backslash makes the shell take the next character as it stands; characters that no shell
// treats specially stay bare, so a plain path reads as itself. Every character from U+0080 on is
// bare, and so is every byte of its UTF-8 form.
bool isBare(char16_t u) {
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'/' ||
           u == u'.' || u == u'_' || u == u'-' || u == u',' || u == u':' || u == u'+' || u == u'@' ||
           u == u'%' || u >= 0x80;
}

} // namespace

void AppendShellQuoted(std::string& out, std::string_view path) {
    for (const char c : path) {
        const auto u = char16_t(static_cast<unsigned char>(c));
        if (u == u'\n') {
            out.append("'\n'");
            continue;
        }
        if (!isBare(u))
            out.push_back('\\');
        out.push_back(c);
    }
}

QString ShellQuote(const QString& path) {
    QString word;
    word.reserve(path.size() + 8);
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        const bool bare = isBare(u);
        if (u == u'\n') {
            // Backslash-newline would join lines; a quoted newline stays one.
            word += QStringLiteral("'\n'");
            continue;
        }
        if (!bare)
            word += QLatin1Char('\\');
        word += c;
    }
    return word;
}

} // namespace TessavinBundle
