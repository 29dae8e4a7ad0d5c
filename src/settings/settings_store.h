#pragma once
// The settings database "data.db" in the application's data folder: creation, schema
// migration with a backup copy that is restored on failure, and named settings.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QString>
#include <QVariant>

namespace SQLite {
class Database;
}

namespace TessavinBundle {

// The schema history fixed at build time.
struct SchemaHistory {
    qint64 TargetVersion = 1;
    // JSON array of {"version": n, "sql": ["statement", ...]}.
    std::string Migrations = "[]";
};

class SettingsStore {
public:
    // Receives one line for the system log, already prefixed.
    using LogSink = std::function<void(const QString&)>;

    static constexpr const char* DatabaseFileName = "data.db";
    static const char* const CreateTableStatement;

    explicit SettingsStore(LogSink log, SchemaHistory schema = {});
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Establishes the data folder (the child bundleID of applicationDataFolder, created when
    // missing) on the first call, then opens or creates "data.db", migrates it and switches it
    // to write-ahead logging. Returns false when no data folder can be named at all.
    // Database failures are logged; a data folder that cannot be created, a failed checkpoint
    // or backup copy, and a revert that cannot finish are raised. A failed migration is reverted
    // only while no other connection has the file open; otherwise the file is left as it is,
    // its backup kept, and the log says so.
    bool Connect(const QString& applicationDataFolder, const QString& bundleID);

    // True once Connect has made a connection object, opened or not.
    bool HasConnection() const { return mHasConnection; }
    // True when the connection is open.
    bool IsOpen() const { return mDatabase != nullptr; }
    // The data folder, empty until Connect has established it.
    QString DataPath() const { return mDataPath; }
    QString DatabasePath() const;

    // The stored text of the setting, or defaultValue when there is none or the read fails.
    QVariant Read(const QString& name, const QVariant& defaultValue);
    // Inserts or updates the setting; a failure is dropped silently.
    void Write(const QString& name, const QVariant& value);

    // The highest version recorded under name ("child"), 0 when none is or it cannot be read.
    // Kept in a table of the host's own, beside the settings the page reads and writes, so the
    // page can neither lower nor collide with it.
    qint64 VersionFloor(const QString& name);
    // Records version under name unless a higher one is recorded already: the floor only rises.
    // A failure is logged.
    void RaiseVersionFloor(const QString& name, qint64 version);

    // What the user answered the host's own questions (may the page use the camera?), by name, in
    // a table of the host's beside the page's settings: the page's setting methods never reach it,
    // so a page cannot answer for the user. nullopt when there is none or it cannot be read.
    std::optional<QString> HostSetting(const QString& name);
    // Records value under name; nullopt removes it. A failure is logged.
    void SetHostSetting(const QString& name, const std::optional<QString>& value);

private:
    void openExisting(const QString& file);
    void createNew(const QString& file);
    void updateSchema();
    // Copies "data.db" to the first free backup name and returns that name.
    QString backUp() const;
    // True when another connection, in this process or another, has the database open, or
    // when that cannot be ruled out; why receives the database's own words.
    bool usedElsewhere(std::string& why) const;
    void revert(const QString& backup, const std::string& reason);
    void reopen();
    void switchToWriteAheadLog();
    void log(const QString& prefix, const char* message) const;

    LogSink mLog;
    SchemaHistory mSchema;
    QString mDataPath;
    bool mHasConnection = false;
    std::unique_ptr<SQLite::Database> mDatabase;
};

} // namespace TessavinBundle
