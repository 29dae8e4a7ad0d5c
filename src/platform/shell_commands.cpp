// The macOS command lines, built as plain text on every system.
#include "platform/platform.h"

#include <QDir>

namespace TessavinBundle::Platform::Shell {

QString Quote(const QString& path) {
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

QString OpenCommand(const QString& executable, const QStringList& arguments) {
    return QStringLiteral("open -n -j -a ") + Quote(QDir::cleanPath(QDir(executable).absolutePath())) +
           QStringLiteral(" --args ") + arguments.join(QLatin1Char(' '));
}

QString KillCommand(const QString& executable) {
    return QStringLiteral("kill $(lsof -t ") + Quote(QDir::cleanPath(QDir(executable).absolutePath())) +
           QLatin1Char(')');
}

} // namespace TessavinBundle::Platform::Shell
