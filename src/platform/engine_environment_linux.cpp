#include "platform/engine_environment.h"

#include <QByteArray>
#include <QtGlobal>

namespace TessavinBundle::Platform {

void ReserveEngineEnvironment(const QByteArray& engineFlags) {
    // Qt's web engine sets this for Mesa, unconditionally, on the thread that starts it.
    if (!qEnvironmentVariableIsSet("force_s3tc_enable"))
        qputenv("force_s3tc_enable", QByteArrayLiteral("true"));
    // The engine's switches from the command line; the appearance adds its own later.
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", engineFlags);
}

} // namespace TessavinBundle::Platform
