#include "platform/engine_environment.h"

#include <QByteArray>
#include <QtGlobal>

namespace TessavinBundle::Platform {

void ReserveEngineEnvironment(const QByteArray& engineFlags) {
    // The engine itself writes nothing here on macOS. The engine's switches from the command
    // line; the appearance adds its own later.
    if (!qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", engineFlags);
}

QByteArray LeanEngineFlags(const QByteArray& flags) {
    return flags;
}

bool SoftwareDrawingFor(const QByteArray&, bool) {
    return false;
}

bool QuickBackendChosen() {
    return qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND");
}

} // namespace TessavinBundle::Platform
