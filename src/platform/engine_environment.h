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
// The engine's flags are the user's QTWEBENGINE_CHROMIUM_FLAGS when set, with LeanEngineFlags
// applied either way.
void ReserveEngineEnvironment(const QByteArray& engineFlags);

// flags (a QTWEBENGINE_CHROMIUM_FLAGS value) with the switches that keep the engine's idle memory
// down put in front of them, each only where flags name no switch of its own name, so that a
// switch the user gives is the one the engine reads. Linux: --no-unsandboxed-zygote. The engine
// keeps a second, unsandboxed zygote beside the sandboxed one for the helper processes that run
// without a sandbox (its graphics and network processes); this host runs both inside its own
// process, so that zygote only idles (some 7 MiB). A helper that does run unsandboxed is then
// started directly. The sandboxed zygote, and every sandbox, stay as they are. Left out when
// flags have --no-zygote (no zygote at all). macOS has no zygote: flags stay as they are.
QByteArray LeanEngineFlags(const QByteArray& flags);

// Whether the windows draw with Qt Quick's software renderer instead of OpenGL, given the engine's
// flags. With its GPU switched off (--disable-gpu) the engine draws the page in software and hands
// it over as a picture; showing that picture through OpenGL draws it once more with the system's
// OpenGL driver, which on a machine without a graphics processor is Mesa's llvmpipe compiling its
// shaders with LLVM: some 40 MiB more in the host on X11. Linux, and only while the user chose no
// Qt Quick backend of their own (backendChosen: QuickBackendChosen()). macOS: never.
bool SoftwareDrawingFor(const QByteArray& engineFlags, bool backendChosen);

// Whether QT_QUICK_BACKEND or QSG_RHI_BACKEND is set.
bool QuickBackendChosen();

} // namespace TessavinBundle::Platform
