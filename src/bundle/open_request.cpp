/*
 * Turns a command line into things to open, in two steps. ArgumentsOf drops the program and the
 * options and keeps the other arguments as given. Items later resolves each kept argument against
 * the start's folder. The result is either a URL of an accepted scheme, kept as given, or an
 * absolute path to an existing file.
 */
#include "bundle/open_request.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include "core/log.h"

namespace TessavinBundle {

QStringList OpenRequest::ArgumentsOf(const QStringList& commandLine) {
    QStringList items;
    bool optionsEnded = false;
    // mid(1) drops the program itself.
    for (const QString& argument : commandLine.mid(1)) {
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && argument == QLatin1String("--webEngineArgs"))
            break;
        // A lone "-" is kept as an item, and so is an option's value given as the next argument.
        // Example: "-v notes.txt" gives [notes.txt].
        if (!optionsEnded && argument.startsWith(QLatin1Char('-')) && argument.size() > 1)
            continue;
        items << argument;
    }
    return items;
}

namespace {
// A URL's scheme as RFC 3986 spells it. One letter is left out: "c:" is no scheme anyone
// registers, and a single letter before a colon reads as a drive.
const QRegularExpression SchemePrefix(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]+):"));
} // namespace

QStringList OpenRequest::Items(const QStringList& schemes) const {
    QStringList items;
    // An empty Directory means this process's current folder.
    const QDir base(Directory.isEmpty() ? QDir::currentPath() : Directory);
    for (const QString& argument : Arguments) {
        QString path = argument;
        const QRegularExpressionMatch scheme = SchemePrefix.match(argument);
        if (scheme.hasMatch()) {
            const QString name = scheme.captured(1);
            // file: URLs become local paths and are then checked like any other path.
            if (name.compare(QLatin1String("file"), Qt::CaseInsensitive) == 0) {
                path = QUrl(argument).toLocalFile();
            } else if (schemes.contains(name, Qt::CaseInsensitive) && QUrl(argument).isValid()) {
                items << argument;
                continue;
            } else {
                qCWarning(logBundle).noquote() << "Open request refused: the scheme" << name
                                               << "is not one of this application's:" << argument;
                continue;
            }
        }
        // Relative paths resolve against base: "notes.txt" with Directory "/tmp/a" checks
        // "/tmp/a/notes.txt". An empty path, such as a file: URL without a local file, is refused.
        const QFileInfo file(path.isEmpty() ? QString() : base.absoluteFilePath(path));
        if (path.isEmpty() || !file.isFile()) {
            qCWarning(logBundle).noquote() << "Open request refused: no such file:" << argument;
            continue;
        }
        // cleanPath folds "." and ".." parts out of the absolute path.
        items << QDir::cleanPath(file.absoluteFilePath());
    }
    return items;
}

} // namespace TessavinBundle
