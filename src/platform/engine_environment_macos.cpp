#include "platform/engine_environment.h"

#include <QByteArray>
#include <QtGlobal>

namespace TessavinBundle::Platform {

void ReserveEngineEnvironment() {
    // The engine itself writes nothing here on macOS; the appearance adds its flags later.
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", QByteArray(""));
}

} // namespace TessavinBundle::Platform
