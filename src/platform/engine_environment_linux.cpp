#include "platform/engine_environment.h"

#include <QByteArray>
#include <QtGlobal>

namespace TessavinBundle::Platform {

void ReserveEngineEnvironment(const QByteArray& engineFlags) {
    // Qt's web engine sets this for Mesa, unconditionally, on the thread that starts it.
    if (!qEnvironmentVariableIsSet("force_s3tc_enable"))
        qputenv("force_s3tc_enable", QByteArrayLiteral("true"));
    // The engine's accessibility tree of the page follows Qt's accessibility only with this set
    // (any value, up to Qt 6.5). Qt turns its accessibility on only when assistive technology is
    // active, so a desktop without it pays nothing; "0" keeps the tree off, as later Qt reads it.
    if (qgetenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY") == "0")
        qunsetenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY");
    else if (!qEnvironmentVariableIsSet("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY"))
        qputenv("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", QByteArrayLiteral("1"));
    // The engine's switches from the command line; the appearance adds its own later.
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", engineFlags);
}

} // namespace TessavinBundle::Platform
