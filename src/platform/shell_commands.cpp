// The macOS command lines, built as plain text on every system.
#include "platform/platform.h"

#include <QDir>

namespace TessavinBundle::Platform::Shell {

QString Quote(const QString& path) {
    // Inside single quotes the shell interprets nothing at all; only the quote itself needs
    // care: close the quoted part, add an escaped quote, open a new quoted part.
    QString quoted = path;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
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
