#include "platform/engine_environment.h"

#include <QByteArray>
#include <QList>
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
    // The engine's switches from the command line unless the user set them; the appearance adds
    // its own later.
    const QByteArray flags = qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS")
                                 ? qgetenv("QTWEBENGINE_CHROMIUM_FLAGS")
                                 : engineFlags;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", LeanEngineFlags(flags));
}

namespace {

// The names of the switches in flags: the engine takes them with one dash or two, with or without
// a value.
QList<QByteArray> SwitchNames(const QByteArray& flags) {
    QList<QByteArray> names;
    for (const QByteArray& word : flags.simplified().split(' ')) {
        if (!word.startsWith('-'))
            continue;
        const QByteArray name = word.mid(word.startsWith("--") ? 2 : 1);
        const qsizetype value = name.indexOf('=');
        names.append(value < 0 ? name : name.left(value));
    }
    return names;
}

} // namespace

QByteArray LeanEngineFlags(const QByteArray& flags) {
    const QList<QByteArray> names = SwitchNames(flags);
    if (names.contains("no-unsandboxed-zygote") || names.contains("no-zygote"))
        return flags;
    const QByteArray lean = QByteArrayLiteral("--no-unsandboxed-zygote");
    return flags.trimmed().isEmpty() ? lean : lean + ' ' + flags;
}

bool SoftwareDrawingFor(const QByteArray& engineFlags, bool backendChosen) {
    return !backendChosen && SwitchNames(engineFlags).contains("disable-gpu");
}

bool QuickBackendChosen() {
    return qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND");
}

} // namespace TessavinBundle::Platform
