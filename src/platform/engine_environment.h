#pragma once
// The environment variables the web engine writes while it starts. One .cpp per OS.

#include <QByteArray>

namespace TessavinBundle::Platform {

// Gives every variable that is written into this process's environment after other threads
// exist (the web engine's own settings as it starts, the engine's flags that the appearance
// adds) its place now, while the process has one thread. C's environment is one array that
// setenv moves when it grows and replaces an entry of in place otherwise; a thread reading it
// with getenv (SQLite opening a database, a child being started) while the array moves reads
// freed memory. Values are the ones the writers would give, so nothing else changes.
// engineFlags is the value QTWEBENGINE_CHROMIUM_FLAGS takes when it is not set. On Linux it also
// lets the page's accessibility follow Qt's (QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY, unless the
// user set it to 0), which the engine reads once as it starts.
void ReserveEngineEnvironment(const QByteArray& engineFlags);

} // namespace TessavinBundle::Platform
