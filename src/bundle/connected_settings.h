#pragma once
// A bundle window's settings store, connected when first used: the load sequence connects it on
// the loader thread, and a setting asked for before that opens it on the spot.

#include <functional>

#include <QString>
#include <QVariant>

#include "settings/settings_store.h"

namespace TessavinBundle {

class ConnectedSettings {
public:
    // The name of the data folder under the user's application-data folder, asked when the store
    // is first used (a development run's differs from the project's).
    using DataName = std::function<QString()>;

    ConnectedSettings(SettingsStore::LogSink log, DataName dataName);

    // The store as it stands, connected or not: for the load sequence, which connects it itself.
    SettingsStore& Store() { return mStore; }

    // The stored text of a setting, or defaultValue (see SettingsStore::Read).
    QVariant Read(const QString& name, const QVariant& defaultValue);
    void Write(const QString& name, const QVariant& value);

private:
    // Raises "Unable to locate user path." when the data folder cannot be named.
    SettingsStore& connected();

    SettingsStore mStore;
    DataName mDataName;
};

} // namespace TessavinBundle
