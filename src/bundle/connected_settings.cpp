/*
 * Each Read and Write goes to a SettingsStore that connects on first use. It connects in the
 * application-data folder, under the name mDataName gives at that moment. A store the load
 * sequence already connected through Store() is used as it stands.
 */
#include "bundle/connected_settings.h"

#include <utility>

#include "core/errors.h"
#include "platform/folders.h"

namespace TessavinBundle {

ConnectedSettings::ConnectedSettings(SettingsStore::LogSink log, DataName dataName)
    : mStore(std::move(log)), mDataName(std::move(dataName)) {}

QVariant ConnectedSettings::Read(const QString& name, const QVariant& defaultValue) {
    return connected().Read(name, defaultValue);
}

void ConnectedSettings::Write(const QString& name, const QVariant& value) {
    connected().Write(name, value);
}

// Connect is tried only while there is no connection. If it fails, BundleError is raised. If the
// store is still unconnected afterwards, NullObjectError is raised.
SettingsStore& ConnectedSettings::connected() {
    if (!mStore.HasConnection() && !mStore.Connect(Platform::ApplicationDataFolder(), mDataName()))
        throw BundleError(QStringLiteral("Unable to locate user path."));
    if (!mStore.HasConnection())
        throw NullObjectError(QStringLiteral("The settings database is not connected."));
    return mStore;
}

} // namespace TessavinBundle
