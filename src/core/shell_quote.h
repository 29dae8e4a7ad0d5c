#pragma once
// A path as one word for /bin/sh, in the form a shell path is shown: every character the shell
// would split on or interpret is escaped with a backslash (a newline is quoted). Listings show
// paths this way on every system, and the macOS command lines use it to run.

#include <QString>

namespace TessavinBundle {

QString ShellQuote(const QString& path);

} // namespace TessavinBundle
