#include "core/shell_quote.h"

namespace TessavinBundle {

QString ShellQuote(const QString& path) {
    // A backslash makes the shell take the next character as it stands; characters that no
    // shell treats specially stay bare, so a plain path reads as itself.
    QString word;
    word.reserve(path.size() + 8);
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        const bool bare = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                          u == u'/' || u == u'.' || u == u'_' || u == u'-' || u == u',' || u == u':' ||
                          u == u'+' || u == u'@' || u == u'%' || u >= 0x80;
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
