#pragma once
// A path as one word for /bin/sh, in the form a shell path is shown: every character the shell
// would split on or interpret is escaped with a backslash (a newline is quoted). Listings show
// paths this way on every system, and the macOS command lines use it to run.

#include <string>
#include <string_view>

#include <QString>

namespace TessavinBundle {

QString ShellQuote(const QString& path);
// The same for a path in UTF-8, appended to out: for valid UTF-8 the bytes of
// ShellQuote(QString::fromUtf8(path)).toUtf8(), without the round trip through UTF-16.
void AppendShellQuoted(std::string& out, std::string_view path);

} // namespace TessavinBundle
