// The macOS command lines, built as plain text on every system.
#include "platform/child_process.h"

#include "core/shell_quote.h"

#include <QDir>

namespace TessavinBundle::Platform::Shell {

QString OpenCommand(const QString& executable, const QStringList& arguments) {
    return QStringLiteral("open -n -j -a ") + ShellQuote(QDir::cleanPath(QDir(executable).absolutePath())) +
           QStringLiteral(" --args ") + arguments.join(QLatin1Char(' '));
}

QString KillCommand(const QString& executable) {
    return QStringLiteral("kill $(lsof -t ") + ShellQuote(QDir::cleanPath(QDir(executable).absolutePath())) +
           QLatin1Char(')');
}

} // namespace TessavinBundle::Platform::Shell
