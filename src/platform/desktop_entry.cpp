/*
 * Builds the text of an XDG autostart entry and reads such a text back. For the Exec line,
 * quotedArgument quotes and checks each word, the words are joined by spaces, and escapedValue
 * then applies the string escapes to the whole line. AutostartEntryText uses that Exec line in the
 * entry it writes. AutostartEntryStarts scans a text for the keys that switch the entry off, and
 * AutostartFileName checks the identifier before it names a file.
 */
#include "platform/desktop_entry.h"

#include <algorithm>

#include "core/errors.h"

namespace TessavinBundle::Platform {

namespace {

// The characters for which the format asks an argument to be quoted.
bool isReserved(QChar c) {
    static const QString reserved = QStringLiteral(" \t\n\r\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

// Control characters other than those a string value has escapes for cannot stand in an entry.
bool isUnwritable(QChar c) {
    return (c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n') &&
            c != QLatin1Char('\r')) ||
           c.unicode() == 0x7f;
}

QString quotedArgument(const QString& argument) {
    // Rejects before any text is built; the message swaps the offending character for "?", so the
    // error text itself holds no control character.
    for (const QChar c : argument)
        if (isUnwritable(c))
            throw BundleError(
                QStringLiteral("The argument \"%1\" holds a control character, which an autostart "
                               "entry cannot hold.")
                    .arg(QString(argument).replace(c, QLatin1Char('?'))));
    QString text;
    // An empty argument is written as "" so that it still counts as a word.
    const bool quote = argument.isEmpty() || std::any_of(argument.begin(), argument.end(), isReserved);
    if (quote)
        text += QLatin1Char('"');
    for (const QChar c : argument) {
        // Only inside quotes are these four characters escaped: the argument say "hi" becomes "say
        // \"hi\"".
        if (quote && (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                      c == QLatin1Char('\\')))
            text += QLatin1Char('\\');
        text += c;
        // Field codes start with "%": a literal one is written twice, inside quotes as well.
        if (c == QLatin1Char('%'))
            text += QLatin1Char('%');
    }
    if (quote)
        text += QLatin1Char('"');
    return text;
}

// The escapes of a string value, applied after the quoting (a reader undoes them first).
QString escapedValue(const QString& value) {
    QString text;
    // Runs over the joined line. The argument a\b is first quoted to "a\\b", and its backslashes
    // are then doubled again here to "a\\\\b".
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\'))
            text += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            text += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            text += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            text += QStringLiteral("\\r");
        else if (c == QLatin1Char(' ') && i == 0)
            text += QStringLiteral("\\s");
        else
            text += c;
    }
    return text;
}

} // namespace

QString DesktopExecValue(const QString& program, const QStringList& arguments) {
    QStringList words{quotedArgument(program)};
    for (const QString& argument : arguments)
        words << quotedArgument(argument);
    return escapedValue(words.join(QLatin1Char(' ')));
}

QByteArray AutostartEntryText(const LoginItem& item) {
    // A name is shown, never run: characters it cannot hold become spaces.
    QString name = item.Name;
    for (QChar& c : name)
        if (isUnwritable(c))
            c = QLatin1Char(' ');
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    // Replacing characters keeps the length, so Id stands in only when item.Name is itself empty.
    text += QStringLiteral("Name=") + escapedValue(name.isEmpty() ? item.Id : name) + QLatin1Char('\n');
    text += QStringLiteral("Exec=") + DesktopExecValue(item.Program, item.Arguments) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

bool AutostartEntryStarts(const QByteArray& text) {
    bool inEntry = false;
    // Keys count only inside the [Desktop Entry] group: any other header switches inEntry off
    // until that header returns. Keys and values are trimmed, so "Hidden = true" also stops the
    // entry. A text with neither key, even an empty one, starts.
    for (QByteArray line : text.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inEntry || equals < 0)
            continue;
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1).trimmed();
        if (key == "Hidden" && value == "true")
            return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false")
            return false;
    }
    return true;
}

QString AutostartFileName(const LoginItem& item) {
    const QString& id = item.Id;
    const bool usable =
        !id.isEmpty() && id != QLatin1String(".") && id != QLatin1String("..") &&
        !id.contains(QLatin1Char('/')) &&
        std::none_of(id.begin(), id.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    if (!usable)
        throw BundleError(
            QStringLiteral("The application's identifier \"%1\" cannot name an autostart entry.").arg(id));
    return id + QStringLiteral(".desktop");
}

} // namespace TessavinBundle::Platform
