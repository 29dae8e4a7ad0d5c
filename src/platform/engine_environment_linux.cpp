#include "platform/engine_environment.h"

#include <QByteArray>
#include <QtGlobal>

namespace TessavinBundle::Platform {

void ReserveEngineEnvironment() {
    // Qt's web engine sets this for Mesa, unconditionally, on the thread that starts it.
    if (!qEnvironmentVariableIsSet("force_s3tc_enable"))
        qputenv("force_s3tc_enable", QByteArrayLiteral("true"));
    // An empty list of engine flags is no flags; the appearance fills it in later.
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray(""));
}

} // namespace TessavinBundle::Platform
