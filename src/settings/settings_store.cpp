#include "settings/settings_store.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/json_parameters.h"
#include "core/log.h"

namespace TessavinBundle {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// How long a statement waits for another connection's lock before it fails.
constexpr int BusyTimeoutMs = 2000;
// How long a revert may wait for the failed file to disappear before it gives up.
constexpr auto RevertDeadline = 5s;
constexpr auto RevertPoll = 10ms;
// Backup names tried before the copy gives up; each start within one second takes one.
constexpr int MaxBackupNames = 100;

fs::path toPath(const QString& path) {
    return fs::path(path.toStdString());
}

// A data folder must be a single child of the application-data folder.
bool isUsableFolderName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}
} // namespace

const char* const SettingsStore::CreateTableStatement = "CREATE TABLE IF NOT EXISTS \"config\" (\n"
                                                        "\t\"id\"\tINTEGER UNIQUE,\n"
                                                        "\t\"name\"\tTEXT NOT NULL UNIQUE,\n"
                                                        "\t\"value\"\tTEXT NOT NULL,\n"
                                                        "\tPRIMARY KEY(\"id\" AUTOINCREMENT)\n"
                                                        ");";

SettingsStore::SettingsStore(LogSink log, SchemaHistory schema)
    : mLog(std::move(log)), mSchema(std::move(schema)) {}

SettingsStore::~SettingsStore() = default;

QString SettingsStore::DatabasePath() const {
    return mDataPath.isEmpty() ? QString() : QDir(mDataPath).filePath(QLatin1String(DatabaseFileName));
}

void SettingsStore::log(const QString& prefix, const char* message) const {
    const QString line = prefix + QString::fromUtf8(message);
    qCWarning(logSettings).noquote() << line;
    if (mLog)
        mLog(line);
}

bool SettingsStore::Connect(const QString& applicationDataFolder, const QString& bundleID) {
    if (mDataPath.isEmpty()) {
        if (applicationDataFolder.isEmpty() || !isUsableFolderName(bundleID))
            return false;
        const QString folder = QDir(applicationDataFolder).filePath(bundleID);
        std::error_code error;
        fs::create_directories(toPath(folder), error);
        if (error || !QFileInfo(folder).isDir()) {
            const int number = error ? error.value() : ENOTDIR;
            throw IOError::FromErrno(number,
                                     QStringLiteral("Failed to create the data folder \"%1\"").arg(folder));
        }
        mDataPath = folder;
    }

    const QString file = DatabasePath();
    const QFileInfo info(file);
    mHasConnection = true;
    if (info.exists() && !info.isFile()) {
        // Something that is not a database file stands in its place.
        log(QStringLiteral("Failed to locate and open database file: "),
            QStringLiteral("%1 is not a regular file").arg(file).toUtf8().constData());
        return true;
    }

    try {
        if (info.exists())
            openExisting(file);
        else
            createNew(file);
    } catch (const SQLite::Exception& e) {
        mDatabase.reset();
        log(QStringLiteral("Failed to open database: "), e.what());
        return true;
    }

    updateSchema();
    switchToWriteAheadLog();
    return true;
}

void SettingsStore::openExisting(const QString& file) {
    mDatabase = std::make_unique<SQLite::Database>(file.toStdString(), SQLite::OPEN_READWRITE, BusyTimeoutMs);
    // SQLite opens lazily; reading the schema proves the file is a database we can use.
    mDatabase->exec("SELECT count(*) FROM sqlite_master;");
}

void SettingsStore::createNew(const QString& file) {
    mDatabase = std::make_unique<SQLite::Database>(
        file.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BusyTimeoutMs);
    mDatabase->exec(CreateTableStatement);
    mDatabase->exec("PRAGMA user_version = " + std::to_string(mSchema.TargetVersion));
}

void SettingsStore::switchToWriteAheadLog() {
    if (!mDatabase)
        return;
    try {
        mDatabase->exec("PRAGMA journal_mode=WAL;");
    } catch (const SQLite::Exception& e) {
        // The connection still works in its old journal mode; a busy file is no reason to stop.
        log(QStringLiteral("Failed to open database: "), e.what());
    }
}

void SettingsStore::updateSchema() {
    if (!mDatabase)
        return;

    qint64 stored = 0;
    try {
        SQLite::Statement query(*mDatabase, "PRAGMA user_version;");
        if (query.executeStep())
            stored = query.getColumn("user_version").getInt64();
    } catch (const SQLite::Exception& e) {
        log(QStringLiteral("Unabled to read database schema version: "), e.what());
        stored = 0;
    }
    if (stored >= mSchema.TargetVersion)
        return;

    // The main file must hold every committed change before it is copied.
    mDatabase->exec("PRAGMA wal_checkpoint(FULL);");
    const QString backup = backUp();

    try {
        const Json list = Json::parse(mSchema.Migrations);
        if (list.is_array()) {
            for (const Json& step : list) {
                // A version given as text or as 2.0 counts as the number it spells.
                const qint64 version = step.contains("version")
                                           ? Parameters::ToInteger(step.at("version"), "version")
                                           : mSchema.TargetVersion;
                if (stored > version)
                    continue;
                const Json& sql = step.at("sql");
                if (sql.is_array()) {
                    for (const Json& statement : sql)
                        mDatabase->exec(statement.is_string() ? statement.get<std::string>()
                                                              : statement.dump());
                } else if (!sql.is_object()) {
                    throw std::runtime_error(
                        "The migration's \"sql\" member must be an array of statements.");
                }
            }
        }
        mDatabase->exec("PRAGMA user_version = " + std::to_string(mSchema.TargetVersion) + ";");
    } catch (const std::exception& e) {
        revert(backup, e.what());
        return;
    }

    std::error_code removeError;
    fs::remove(toPath(backup), removeError);
}

QString SettingsStore::backUp() const {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QString first = QStringLiteral("backup_") + stamp;
    // Two starts within one second, or a copy a failed revert left behind, already hold the
    // plain name; that copy is not ours to overwrite.
    for (int attempt = 1; attempt <= MaxBackupNames; ++attempt) {
        const QString name =
            (attempt == 1 ? first : first + QStringLiteral(" (%1)").arg(attempt)) + QStringLiteral(".db");
        const QString backup = QDir(mDataPath).filePath(name);
        std::error_code error;
        // The copy creates its file exclusively, so a name taken meanwhile fails here too.
        fs::copy_file(toPath(DatabasePath()), toPath(backup), fs::copy_options::none, error);
        if (!error)
            return backup;
        if (error != std::errc::file_exists)
            throw IOError::FromErrno(error.value(),
                                     QStringLiteral("Failed to back up \"%1\"").arg(DatabasePath()));
    }
    throw IOError::FromErrno(EEXIST, QStringLiteral("Failed to back up \"%1\"").arg(DatabasePath()));
}

bool SettingsStore::usedElsewhere(std::string& why) const {
    // Every other connection in write-ahead-log mode holds a shared lock on the file for as long
    // as it is open, and a connection in another mode holds one during its transactions; an
    // exclusive lock is had only when there is none. Exclusive locking mode makes the probe
    // take that lock on the file itself, and a zero time-out makes it ask once.
    try {
        SQLite::Database probe(DatabasePath().toStdString(), SQLite::OPEN_READWRITE, 0);
        probe.exec("PRAGMA locking_mode=EXCLUSIVE;");
        probe.exec("BEGIN EXCLUSIVE;");
        probe.exec("COMMIT;");
        // Closing the probe ends the lock; another program opening the file in the moment
        // before the revert removes it is a window this check cannot close.
        return false;
    } catch (const SQLite::Exception& e) {
        // Busy means in use; any other failure leaves the question open, and only a file known
        // to be free is removed.
        why = e.what();
        return true;
    }
}

void SettingsStore::revert(const QString& backup, const std::string& reason) {
    log(QStringLiteral("Database update failed. Reverting changes. "), reason.c_str());

    // Close first: the connection's write-ahead log would otherwise be replayed onto the
    // restored file, and a connection left on the deleted file would lose every later write.
    mDatabase.reset();

    // Another program with the file open would go on writing to a deleted file, and its
    // committed rows still in the write-ahead log would go with the log: a half-migrated file
    // is the lesser loss.
    std::string busy;
    if (usedElsewhere(busy)) {
        log(QStringLiteral("Database update failed. The database is in use by another program or cannot be "
                           "locked, so it was left as it is and its copy from before the update kept as "
                           "\"%1\": ")
                .arg(backup),
            busy.c_str());
        reopen();
        return;
    }

    const fs::path target = toPath(DatabasePath());
    std::error_code error;
    for (const char* suffix : {"-wal", "-shm"})
        fs::remove(fs::path(target.string() + suffix), error);
    fs::remove(target, error);
    if (error) {
        throw IOError::FromErrno(
            error.value(),
            QStringLiteral("Failed to remove \"%1\" to restore its backup").arg(DatabasePath()));
    }

    const auto deadline = std::chrono::steady_clock::now() + RevertDeadline;
    while (fs::exists(target, error)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw IOError(ETIMEDOUT,
                          QStringLiteral("Database update failed. \"%1\" could not be replaced by its "
                                         "backup \"%2\".")
                              .arg(DatabasePath(), backup));
        }
        std::this_thread::sleep_for(RevertPoll);
    }

    fs::rename(toPath(backup), target, error);
    if (error) {
        throw IOError::FromErrno(error.value(),
                                 QStringLiteral("Failed to restore the backup \"%1\"").arg(backup));
    }
    reopen();
}

void SettingsStore::reopen() {
    try {
        openExisting(DatabasePath());
    } catch (const SQLite::Exception& e) {
        mDatabase.reset();
        log(QStringLiteral("Failed to open database: "), e.what());
    }
}

QVariant SettingsStore::Read(const QString& name, const QVariant& defaultValue) {
    if (!mDatabase)
        return defaultValue;
    try {
        SQLite::Statement query(*mDatabase, "SELECT value FROM config WHERE name = ?;");
        query.bind(1, name.toStdString());
        if (!query.executeStep())
            return defaultValue;
        return QString::fromStdString(query.getColumn("value").getString());
    } catch (const SQLite::Exception&) {
        return defaultValue;
    }
}

namespace {
void bindVariant(SQLite::Statement& statement, int index, const QVariant& value) {
    if (value.isNull() || !value.isValid()) {
        statement.bind(index); // NULL: the NOT NULL column refuses it
        return;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        statement.bind(index, value.toBool() ? 1 : 0);
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        statement.bind(index, static_cast<int64_t>(value.toLongLong()));
        break;
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        statement.bind(index, static_cast<int64_t>(value.toULongLong()));
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        statement.bind(index, value.toDouble());
        break;
    default:
        statement.bind(index, value.toString().toStdString());
        break;
    }
}
} // namespace

void SettingsStore::Write(const QString& name, const QVariant& value) {
    if (!mDatabase)
        return;
    try {
        SQLite::Statement count(*mDatabase, "SELECT COUNT(*) FROM config WHERE name = ?;");
        count.bind(1, name.toStdString());
        count.executeStep();
        if (count.getColumn("COUNT(*)").getInt64() == 0) {
            SQLite::Statement insert(*mDatabase, "INSERT INTO config (name, value) VALUES (?, ?);");
            insert.bind(1, name.toStdString());
            bindVariant(insert, 2, value);
            insert.exec();
        } else {
            SQLite::Statement update(*mDatabase, "UPDATE config SET value = ? WHERE name = ?;");
            bindVariant(update, 1, value);
            update.bind(2, name.toStdString());
            update.exec();
        }
    } catch (const SQLite::Exception&) {
        // A write that the database refuses is dropped, as callers expect of a settings store.
    }
}

namespace {
// Made on the first write, so a store that never records a floor leaves the file as it found it.
constexpr const char* CreateFloorTableStatement = "CREATE TABLE IF NOT EXISTS \"version_floor\" (\n"
                                                  "\t\"name\"\tTEXT NOT NULL PRIMARY KEY,\n"
                                                  "\t\"version\"\tINTEGER NOT NULL\n"
                                                  ");";
} // namespace

qint64 SettingsStore::VersionFloor(const QString& name) {
    if (!mDatabase)
        return 0;
    try {
        if (!mDatabase->tableExists("version_floor"))
            return 0;
        SQLite::Statement query(*mDatabase, "SELECT version FROM version_floor WHERE name = ?;");
        query.bind(1, name.toStdString());
        return query.executeStep() ? query.getColumn(0).getInt64() : 0;
    } catch (const SQLite::Exception& e) {
        log(QStringLiteral("Failed to read the version floor: "), e.what());
        return 0;
    }
}

void SettingsStore::RaiseVersionFloor(const QString& name, qint64 version) {
    if (!mDatabase)
        return;
    try {
        mDatabase->exec(CreateFloorTableStatement);
        // One statement, so two hosts raising it at once both end at the higher value.
        SQLite::Statement raise(*mDatabase, "INSERT INTO version_floor (name, version) VALUES (?, ?) "
                                            "ON CONFLICT(name) DO UPDATE SET version = "
                                            "max(version, excluded.version);");
        raise.bind(1, name.toStdString());
        raise.bind(2, static_cast<int64_t>(version));
        raise.exec();
    } catch (const SQLite::Exception& e) {
        log(QStringLiteral("Failed to record the version floor: "), e.what());
    }
}

namespace {
// Made on the first write, as the floors' table is.
constexpr const char* CreateHostTableStatement = "CREATE TABLE IF NOT EXISTS \"host_setting\" (\n"
                                                 "\t\"name\"\tTEXT NOT NULL PRIMARY KEY,\n"
                                                 "\t\"value\"\tTEXT NOT NULL\n"
                                                 ");";
} // namespace

std::optional<QString> SettingsStore::HostSetting(const QString& name) {
    if (!mDatabase)
        return std::nullopt;
    try {
        if (!mDatabase->tableExists("host_setting"))
            return std::nullopt;
        SQLite::Statement query(*mDatabase, "SELECT value FROM host_setting WHERE name = ?;");
        query.bind(1, name.toStdString());
        if (!query.executeStep())
            return std::nullopt;
        return QString::fromStdString(query.getColumn(0).getString());
    } catch (const SQLite::Exception& e) {
        log(QStringLiteral("Failed to read a setting of the host: "), e.what());
        return std::nullopt;
    }
}

void SettingsStore::SetHostSetting(const QString& name, const std::optional<QString>& value) {
    if (!mDatabase)
        return;
    try {
        if (!value) {
            if (mDatabase->tableExists("host_setting")) {
                SQLite::Statement remove(*mDatabase, "DELETE FROM host_setting WHERE name = ?;");
                remove.bind(1, name.toStdString());
                remove.exec();
            }
            return;
        }
        mDatabase->exec(CreateHostTableStatement);
        SQLite::Statement write(*mDatabase, "INSERT INTO host_setting (name, value) VALUES (?, ?) "
                                            "ON CONFLICT(name) DO UPDATE SET value = excluded.value;");
        write.bind(1, name.toStdString());
        write.bind(2, value->toStdString());
        write.exec();
    } catch (const SQLite::Exception& e) {
        log(QStringLiteral("Failed to record a setting of the host: "), e.what());
    }
}

} // namespace TessavinBundle
