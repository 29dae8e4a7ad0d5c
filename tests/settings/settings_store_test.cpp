/*
 * Tests the settings store against real SQLite files in a temporary data home. Each test gets a
 * fixture whose store appends its log lines to a list, connects to a bundle folder under that
 * home, and then checks the folder, the database file and the log. Helpers write files the way
 * another program would leave them and open separate read-only connections to inspect them, so no
 * check goes through the store under test. Parameterized suites run migration lists that either
 * apply or revert, and damaged files after which the store must fall back to defaults. The
 * remaining tests cover reading, writing and the version floor.
 */
#include "settings/settings_store.h"

#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QVariant>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/errors.h"
#include "support/temp_environment.h"

using TessavinBundle::SchemaHistory;
using TessavinBundle::SettingsStore;
using TessavinBundle::Testing::ReadAll;
using TessavinBundle::Testing::TempEnvironment;

namespace {

// Name of the folder under the data home that every test connects to; Folder() and DatabaseFile()
// are built from it.
const QString BundleId = QStringLiteral("com.example.test");
// Start of the one line the store must log when a migration fails and the file is restored; tests
// also check that a reason follows it.
const QString RevertPrefix = QStringLiteral("Database update failed. Reverting changes. ");

// The config table exactly as other tools and older builds expect to find it.
const std::string ExpectedCreateTable = "CREATE TABLE IF NOT EXISTS \"config\" (\n"
                                        "\t\"id\"\tINTEGER UNIQUE,\n"
                                        "\t\"name\"\tTEXT NOT NULL UNIQUE,\n"
                                        "\t\"value\"\tTEXT NOT NULL,\n"
                                        "\tPRIMARY KEY(\"id\" AUTOINCREMENT)\n"
                                        ");";

// Writes a settings database the way another program or an older build would have left it,
// holding the row left = 12. Every connection is closed on return.
void MakeDatabase(const QString& path, qint64 userVersion, bool writeAheadLog) {
    // SQLite creates the file but not its folder, so the bundle folder is made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(ExpectedCreateTable);
    // The row the tests later read back as "12", showing that a migration or a revert kept
    // existing data.
    db.exec("INSERT INTO config (name, value) VALUES ('left', '12');");
    // The version the store compares with its target: 0 is below the target 1 used in these tests,
    // and 7 is above it.
    db.exec("PRAGMA user_version = " + std::to_string(userVersion) + ";");
    // The store switches every file it keeps to write-ahead logging, which rewrites the header
    // of a rollback-journal file. A file already in that mode keeps its bytes, so a snapshot
    // taken now can be compared with the file after the store is gone. Closing the last
    // connection checkpoints the log into the main file.
    if (writeAheadLog)
        db.exec("PRAGMA journal_mode=WAL;");
}

// Looks into a database file through a connection of its own.
class Inspect {
public:
    // Read-only, so checking a file cannot write to it.
    explicit Inspect(const QString& path) : mDb(path.toStdString(), SQLite::OPEN_READONLY) {}

    qint64 UserVersion() { return mDb.execAndGet("PRAGMA user_version;").getInt64(); }
    // SQLite reports the mode in lower case, e.g. "wal" once the store has switched the file.
    std::string JournalMode() { return mDb.execAndGet("PRAGMA journal_mode;").getString(); }
    bool HasTable(const std::string& name) { return mDb.tableExists(name); }
    // Returns the CREATE statement SQLite kept for the table, or an empty string when no such
    // table exists.
    std::string TableSql(const std::string& name) {
        SQLite::Statement query(mDb, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?;");
        query.bind(1, name);
        return query.executeStep() ? query.getColumn(0).getString() : std::string();
    }
    // Counts config rows under one name; used to show that a second write updates the row instead
    // of adding one.
    qint64 Rows(const std::string& name) {
        SQLite::Statement query(mDb, "SELECT COUNT(*) FROM config WHERE name = ?;");
        query.bind(1, name);
        query.executeStep();
        return query.getColumn(0).getInt64();
    }
    // The stored value and its SQLite storage class.
    std::pair<std::string, std::string> Value(const std::string& name) {
        // typeof gives the storage class, so a value stored as INTEGER or REAL shows here even
        // though getString turns every value into text.
        SQLite::Statement query(mDb, "SELECT value, typeof(value) FROM config WHERE name = ?;");
        query.bind(1, name);
        // With no row under that name, both strings in the pair are empty.
        if (!query.executeStep())
            return {};
        return {query.getColumn(0).getString(), query.getColumn(1).getString()};
    }

private:
    SQLite::Database mDb;
};

// Each test gets a fresh temporary environment and an empty log.
class SettingsStoreTest : public ::testing::Test {
protected:
    TempEnvironment env;
    QStringList logged;

    QString Folder() const { return QDir(env.DataHome()).filePath(BundleId); }
    QString DatabaseFile() const { return QDir(Folder()).filePath(QStringLiteral("data.db")); }
    // Matches every entry named backup_*, hidden and system ones included, so a copy the store
    // left behind is caught whatever its kind.
    QStringList Backups() const {
        return QDir(Folder()).entryList({QStringLiteral("backup_*")},
                                        QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    // The logger captures this, so a store must not outlive its fixture; without an argument the
    // store gets a default-constructed SchemaHistory.
    std::unique_ptr<SettingsStore> MakeStore(SchemaHistory schema = {}) {
        return std::make_unique<SettingsStore>([this](const QString& line) { logged << line; },
                                               std::move(schema));
    }
    // Connect's result is checked with EXPECT rather than ASSERT, so the test goes on and can
    // report more detail.
    std::unique_ptr<SettingsStore> Connected(SchemaHistory schema = {}) {
        auto store = MakeStore(std::move(schema));
        EXPECT_TRUE(store->Connect(env.DataHome(), BundleId));
        return store;
    }
};

} // namespace

// ---- Creating and opening -----------------------------------------------------------------

TEST_F(SettingsStoreTest, FirstStartCreatesFolderAndDatabase) {
    // Nothing exists yet, so anything found afterwards was made by Connect.
    ASSERT_FALSE(QFileInfo::exists(Folder()));
    // The store's own statement must match the expected table byte for byte.
    EXPECT_EQ(std::string(SettingsStore::CreateTableStatement), ExpectedCreateTable);

    auto store = Connected();
    EXPECT_TRUE(QFileInfo(Folder()).isDir());
    EXPECT_EQ(store->DataPath(), Folder());
    EXPECT_TRUE(store->IsOpen());
    EXPECT_TRUE(QFileInfo(DatabaseFile()).isFile());
    EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
    EXPECT_TRUE(Backups().isEmpty());

    Inspect db(DatabaseFile());
    // SQLite keeps the statement without "IF NOT EXISTS" and the closing ";".
    std::string stored = ExpectedCreateTable;
    // 14 is the length of "IF NOT EXISTS " including its trailing space: 2 + 1 + 3 + 1 + 6 + 1.
    stored.erase(stored.find("IF NOT EXISTS "), 14);
    // Drops the final ';'.
    stored.pop_back();
    EXPECT_EQ(db.TableSql("config"), stored);
    // A file made from scratch is expected at version 1 with the default schema.
    EXPECT_EQ(db.UserVersion(), 1);
    EXPECT_EQ(db.JournalMode(), "wal");
}

TEST_F(SettingsStoreTest, SecondStartMigratesNothing) {
    // The store is a temporary and is destroyed at the end of this statement, which closes its
    // connection before the second store opens.
    Connected()->Write(QStringLiteral("left"), 5);

    // A pending migration proves nothing ran: a current file must not receive it.
    auto store = Connected({1, R"~([{"version": 1, "sql": ["CREATE TABLE probe (x)"]}])~"});
    // Values come back as text, so the integer 5 written above reads as the string "5".
    EXPECT_EQ(store->Read(QStringLiteral("left"), QVariant()), QVariant(QStringLiteral("5")));
    EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
    EXPECT_TRUE(Backups().isEmpty());
    Inspect db(DatabaseFile());
    EXPECT_FALSE(db.HasTable("probe"));
    EXPECT_EQ(db.UserVersion(), 1);
}

TEST_F(SettingsStoreTest, VersionZeroIsMigratedAndKeepsItsRows) {
    // A rollback-journal file at version 0: the store must migrate it to 1 and switch it to WAL,
    // leaving no backup behind.
    MakeDatabase(DatabaseFile(), 0, /*writeAheadLog=*/false);

    auto store = Connected();
    EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
    EXPECT_EQ(store->Read(QStringLiteral("left"), QVariant()), QVariant(QStringLiteral("12")));
    EXPECT_TRUE(Backups().isEmpty()) << Backups().join(' ').toStdString();
    Inspect db(DatabaseFile());
    EXPECT_EQ(db.UserVersion(), 1);
    EXPECT_EQ(db.JournalMode(), "wal");
}

// Version 7 is above the target 1, so the store must neither migrate nor write the file.
TEST_F(SettingsStoreTest, NewerVersionIsLeftUntouched) {
    MakeDatabase(DatabaseFile(), 7, /*writeAheadLog=*/true);
    // WAL mode was set beforehand, so the store's own switch to WAL changes no bytes of this
    // snapshot.
    const QByteArray before = ReadAll(DatabaseFile());
    ASSERT_FALSE(before.isEmpty());

    // This entry has no version and would therefore run if the store migrated.
    auto store = Connected({1, R"~([{"sql": ["CREATE TABLE probe (x)"]}])~"});
    EXPECT_EQ(store->Read(QStringLiteral("left"), QVariant()), QVariant(QStringLiteral("12")));
    EXPECT_TRUE(Backups().isEmpty());
    // Closing the store releases the file before its bytes are compared.
    store.reset();

    EXPECT_EQ(ReadAll(DatabaseFile()), before);
    EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
    Inspect db(DatabaseFile());
    EXPECT_EQ(db.UserVersion(), 7);
    EXPECT_FALSE(db.HasTable("probe"));
}

// ---- Migration lists ----------------------------------------------------------------------

struct MigrationCase {
    const char* name;
    qint64 stored; // user_version of the file before connecting
    // The user_version the schema history aims for.
    qint64 target;
    // JSON text of the migration list handed to the store.
    const char* migrations;
    // Whether the store must log a revert and put the file back as it was.
    bool reverted;
    std::vector<std::string> created; // tables the applied steps make
    std::vector<std::string> absent;  // tables that must not exist afterwards
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const MigrationCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsMigration : public SettingsStoreTest, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(SettingsMigration, AppliesOrReverts) {
    const MigrationCase& c = GetParam();
    // WAL mode up front keeps the file's bytes comparable with the restored file.
    MakeDatabase(DatabaseFile(), c.stored, /*writeAheadLog=*/true);
    const QByteArray before = ReadAll(DatabaseFile());

    auto store = MakeStore({c.target, c.migrations});
    // Connect must neither throw nor report failure, even when it reverts.
    EXPECT_NO_THROW(EXPECT_TRUE(store->Connect(env.DataHome(), BundleId)));
    if (c.reverted) {
        // A revert logs exactly one line, and that line must carry a reason after the prefix.
        ASSERT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
        EXPECT_TRUE(logged.front().startsWith(RevertPrefix)) << logged.front().toStdString();
        EXPECT_GT(logged.front().size(), RevertPrefix.size()) << "the reason is missing";
    } else {
        EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
    }
    // Whether the list applied or reverted, the original row stays readable.
    EXPECT_EQ(store->Read(QStringLiteral("left"), QVariant()), QVariant(QStringLiteral("12")));
    // A backup made for the update must be gone after a success and after a restore.
    EXPECT_TRUE(Backups().isEmpty()) << Backups().join(' ').toStdString();
    // The store is closed first, so the bytes read next are the ones left on disk.
    store.reset();

    if (c.reverted) {
        EXPECT_EQ(ReadAll(DatabaseFile()), before)
            << "the restored file differs from the one before the update";
    }
    Inspect db(DatabaseFile());
    // A revert leaves the stored version; a success raises it to the target.
    EXPECT_EQ(db.UserVersion(), c.reverted ? c.stored : c.target);
    for (const std::string& table : c.created)
        EXPECT_TRUE(db.HasTable(table)) << table;
    for (const std::string& table : c.absent)
        EXPECT_FALSE(db.HasTable(table)) << table;
}

// For example, EqualVersionAppliedLowerSkipped stores 2 and targets 3: the entry for version 1 is
// skipped while the entries for 2 and 3 run, so equal and higher exist and lower does not. Each
// case's name is also the test's name.
INSTANTIATE_TEST_SUITE_P(
    Lists, SettingsMigration,
    ::testing::Values(MigrationCase{"SqlAsPlainString",
                                    0,
                                    1,
                                    R"~([{"version": 1, "sql": "CREATE TABLE added (x)"}])~",
                                    true,
                                    {},
                                    {"added"}},
                      // The first statement has already run when the second fails: only the copy undoes it.
                      MigrationCase{"FailingStatementAfterAGoodOne",
                                    0,
                                    1,
                                    R"~([{"sql": ["CREATE TABLE half (x)", "NOT SQL"]}])~",
                                    true,
                                    {},
                                    {"half"}},
                      MigrationCase{"SqlMissing", 0, 1, R"~([{"version": 1}])~", true, {}, {}},
                      MigrationCase{"NotJson", 0, 1, "[", true, {}, {}},
                      MigrationCase{
                          "EntryWithoutVersionCountsAsTarget",
                          0,
                          1,
                          R"~([{"sql": ["CREATE TABLE added (x)", "INSERT INTO added VALUES (1)"]}])~",
                          false,
                          {"added"},
                          {}},
                      MigrationCase{"EqualVersionAppliedLowerSkipped",
                                    2,
                                    3,
                                    R"~([{"version": 1, "sql": ["CREATE TABLE lower (x)"]},
                          {"version": 2, "sql": ["CREATE TABLE equal (x)"]},
                          {"version": 3, "sql": ["CREATE TABLE higher (x)"]}])~",
                                    false,
                                    {"equal", "higher"},
                                    {"lower"}},
                      // Versions given as text or with a fraction count as the numbers they spell.
                      MigrationCase{"VersionsAsTextOrFraction",
                                    2,
                                    3,
                                    R"~([{"version": "1", "sql": ["CREATE TABLE lower (x)"]},
                          {"version": "2", "sql": ["CREATE TABLE equal (x)"]},
                          {"version": 3.0, "sql": ["CREATE TABLE higher (x)"]}])~",
                                    false,
                                    {"equal", "higher"},
                                    {"lower"}},
                      MigrationCase{"VersionThatIsNoNumber",
                                    0,
                                    1,
                                    R"~([{"version": [1], "sql": ["CREATE TABLE added (x)"]}])~",
                                    true,
                                    {},
                                    {"added"}},
                      MigrationCase{"SqlAsObjectContributesNothing",
                                    0,
                                    1,
                                    R"~([{"sql": {"CREATE TABLE added (x)": 1}}])~",
                                    false,
                                    {},
                                    {"added"}},
                      MigrationCase{"ListNotAnArrayRunsNoStep",
                                    0,
                                    1,
                                    R"~({"sql": ["CREATE TABLE added (x)"]})~",
                                    false,
                                    {},
                                    {"added"}}),
    [](const auto& info) { return std::string(info.param.name); });

// After a revert the store must keep working on the restored file; a write made afterwards is
// checked through a separate connection once the store is closed.
TEST_F(SettingsStoreTest, StoreKeepsWorkingAfterARevert) {
    MakeDatabase(DatabaseFile(), 0, /*writeAheadLog=*/true);
    // A string where an array is expected makes the update fail and forces a revert.
    auto store = Connected({1, R"~([{"sql": "not an array"}])~"});
    ASSERT_EQ(logged.size(), 1);

    store->Write(QStringLiteral("width"), 800);
    EXPECT_EQ(store->Read(QStringLiteral("width"), QVariant()), QVariant(QStringLiteral("800")));
    store.reset();

    // The write must have reached the restored file, not the one the revert deleted.
    Inspect db(DatabaseFile());
    EXPECT_EQ(db.Value("width").first, "800");
    EXPECT_EQ(db.Value("left").first, "12");
    // Version 0 shows that the migration's change of version was undone as well.
    EXPECT_EQ(db.UserVersion(), 0);
}

TEST_F(SettingsStoreTest, RevertKeepsChangesThatWereOnlyInTheLog) {
    // A program that stopped without closing its connection leaves committed rows in
    // data.db-wal alone; the backup must still hold them.
    const QString elsewhere = env.Path(QStringLiteral("elsewhere/data.db"));
    // Built in another folder so this connection can stay open with its log never merged into the
    // main file; the two files are then copied into the bundle folder.
    SQLite::Database writer(elsewhere.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    writer.exec("PRAGMA journal_mode=WAL;");
    // With automatic checkpoints off, the committed rows stay in the -wal file only.
    writer.exec("PRAGMA wal_autocheckpoint=0;");
    writer.exec(ExpectedCreateTable);
    writer.exec("INSERT INTO config (name, value) VALUES ('left', '12');");
    ASSERT_TRUE(QDir().mkpath(Folder()));
    // Only the main file and its -wal are copied; the -shm file is not.
    for (const QString& suffix : {QString(), QStringLiteral("-wal")})
        ASSERT_TRUE(QFile::copy(elsewhere + suffix, DatabaseFile() + suffix));

    auto store = Connected({1, R"~([{"sql": "not an array"}])~"});
    ASSERT_EQ(logged.size(), 1);
    // The row that existed only in the log must survive the backup and the restore.
    EXPECT_EQ(store->Read(QStringLiteral("left"), QVariant()), QVariant(QStringLiteral("12")));
    EXPECT_TRUE(Backups().isEmpty());
}

TEST_F(SettingsStoreTest, ABackupNameAlreadyTakenIsLeftAloneAndAnotherUsed) {
    // A leftover copy, or a start a moment ago: every name this second and the next two could
    // take is in use.
    QStringList leftovers;
    // Names are built the way the test expects the store to build them: backup_ followed by local
    // time to the second and .db, for now and the next two seconds.
    const QDateTime now = QDateTime::currentDateTime();
    for (int second = 0; second < 3; ++second) {
        const QString name =
            "backup_" + now.addSecs(second).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + ".db";
        // Each file holds its own name, so a file that was overwritten or swapped with another
        // shows.
        env.WriteFile("home/.local/share/" + BundleId + "/" + name, "leftover " + name.toUtf8());
        leftovers << name;
    }
    // Checks that every leftover still holds its own text and that Backups() lists exactly the
    // leftovers.
    const auto untouched = [&] {
        for (const QString& name : leftovers)
            EXPECT_EQ(ReadAll(QDir(Folder()).filePath(name)), "leftover " + name.toUtf8())
                << name.toStdString();
        EXPECT_EQ(Backups(), leftovers) << "the update's own copy is gone";
    };

    // First an update that succeeds: its copy must take a free name and be removed, leaving the
    // leftovers as they were.
    MakeDatabase(DatabaseFile(), 0, /*writeAheadLog=*/true);
    auto store = MakeStore();
    EXPECT_NO_THROW(EXPECT_TRUE(store->Connect(env.DataHome(), BundleId)));
    EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
    untouched();
    store.reset();
    EXPECT_EQ(Inspect(DatabaseFile()).UserVersion(), 1);

    // A revert restores from the copy it made, not from somebody else's file of that name.
    QFile::remove(DatabaseFile());
    // Then a fresh version-0 file and a failing list, so a revert happens while the same names are
    // still taken.
    MakeDatabase(DatabaseFile(), 0, /*writeAheadLog=*/true);
    const QByteArray before = ReadAll(DatabaseFile());
    store = MakeStore({1, R"~([{"sql": "not an array"}])~"});
    EXPECT_NO_THROW(EXPECT_TRUE(store->Connect(env.DataHome(), BundleId)));
    EXPECT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
    EXPECT_EQ(store->Read(QStringLiteral("left"), QVariant()), QVariant(QStringLiteral("12")));
    store.reset();
    // Equal bytes show the restore came from the store's own copy; a leftover would have put its
    // own text in the file.
    EXPECT_EQ(ReadAll(DatabaseFile()), before);
    untouched();
}

// A file that another connection holds open must not be swapped for the backup; the store logs
// instead that the file is in use and keeps the copy.
TEST_F(SettingsStoreTest, AFailedUpdateLeavesADatabaseInUseElsewhereAsItIs) {
    MakeDatabase(DatabaseFile(), 0, /*writeAheadLog=*/true);
    // Compares file identity by inode, so a file renamed over the path shows as a different
    // number.
    const auto inode = [this] {
        struct stat status {};
        return ::stat(QFile::encodeName(DatabaseFile()).constData(), &status) == 0 ? status.st_ino : 0;
    };
    const ino_t original = inode();

    // Another program keeps the file open; its writes wait in the log until it checkpoints.
    SQLite::Database other(DatabaseFile().toStdString(), SQLite::OPEN_READWRITE);
    other.exec("PRAGMA wal_autocheckpoint=0;");
    other.exec("INSERT INTO config (name, value) VALUES ('other', 'before');");

    auto store = MakeStore({1, R"~([{"sql": "not an array"}])~"});
    EXPECT_NO_THROW(EXPECT_TRUE(store->Connect(env.DataHome(), BundleId)));
    // Two lines are expected: the revert itself, then a message naming the file in use and the
    // backup that was kept.
    ASSERT_EQ(logged.size(), 2) << logged.join('\n').toStdString();
    EXPECT_TRUE(logged[0].startsWith(RevertPrefix)) << logged[0].toStdString();
    EXPECT_TRUE(logged[1].contains(QLatin1String("in use"))) << logged[1].toStdString();
    ASSERT_EQ(Backups().size(), 1) << "the copy from before the update is kept";
    // The second line must name the one backup in the folder.
    EXPECT_TRUE(logged[1].contains(Backups().front())) << logged[1].toStdString();

    // The other program's rows, old and new, stay in the one file that everybody uses.
    EXPECT_NO_THROW(other.exec("INSERT INTO config (name, value) VALUES ('late', 'after');"));
    EXPECT_EQ(inode(), original) << "the file was replaced under the other program";
    // The store reads through the log of the other connection, so rows not yet checkpointed are
    // visible to it.
    EXPECT_EQ(store->Read(QStringLiteral("other"), QVariant()), QVariant(QStringLiteral("before")));
    EXPECT_EQ(store->Read(QStringLiteral("late"), QVariant()), QVariant(QStringLiteral("after")));
    // Writes still reach the shared file, as the separate read-only connection below shows.
    store->Write(QStringLiteral("width"), 800);
    EXPECT_EQ(Inspect(DatabaseFile()).Value("width").first, "800");
}

// ---- Unusable files and folders -----------------------------------------------------------

struct DamagedCase {
    const char* name;
    // Start of the one line the store must log for this kind of damage.
    const char* logPrefix;
    // Builds the damaged entry at the database path.
    void (*make)(const QString& databaseFile);
};

void PrintTo(const DamagedCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsDamaged : public SettingsStoreTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(SettingsDamaged, FallsBackToDefaultsWithoutThrowing) {
    // The folder is made here, so make only has to produce the entry itself.
    QDir().mkpath(Folder());
    GetParam().make(DatabaseFile());
    const QByteArray before = ReadAll(DatabaseFile());

    auto store = MakeStore();
    EXPECT_NO_THROW(EXPECT_TRUE(store->Connect(env.DataHome(), BundleId)));
    ASSERT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
    EXPECT_TRUE(logged.front().startsWith(QLatin1String(GetParam().logPrefix)))
        << logged.front().toStdString();
    // The store counts as connected even though the file could not be used.
    EXPECT_TRUE(store->HasConnection());

    const QVariant fallback(qint64(-1));
    // Reads return the default and writes are dropped, so a write followed by a read still gives
    // the fallback.
    EXPECT_EQ(store->Read(QStringLiteral("left"), fallback), fallback);
    EXPECT_NO_THROW(store->Write(QStringLiteral("left"), 5));
    EXPECT_EQ(store->Read(QStringLiteral("left"), fallback), fallback);
    EXPECT_EQ(logged.size(), 1) << "reads and writes stay silent";
    store.reset();

    // The user's damaged file is never replaced or repaired behind their back.
    EXPECT_EQ(ReadAll(DatabaseFile()), before);
    // The damaged file must not lead to a backup either.
    EXPECT_TRUE(Backups().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsDamaged,
    ::testing::Values(DamagedCase{"RandomBytes", "Failed to open database: ",
                                  [](const QString& file) {
                                      // A fixed seed gives the same bytes on every run, so a
                                      // failure can be repeated.
                                      std::mt19937 random(20240611);
                                      QByteArray bytes(8192, '\0');
                                      // Each byte takes the low 8 bits of one 32-bit draw.
                                      for (char& b : bytes)
                                          b = char(random() & 0xFF);
                                      QFile out(file);
                                      ASSERT_TRUE(out.open(QIODevice::WriteOnly));
                                      out.write(bytes);
                                  }},
                      DamagedCase{"Truncated", "Failed to open database: ",
                                  [](const QString& file) {
                                      {
                                          // The inner scope closes the connection before the file
                                          // is cut.
                                          SQLite::Database db(file.toStdString(),
                                                              SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                                          db.exec(ExpectedCreateTable);
                                          // 50 rows of 200 characters each hold about 10000 bytes,
                                          // so the file runs past several pages and well beyond
                                          // the 5000 kept.
                                          for (int i = 0; i < 50; ++i)
                                              db.exec("INSERT INTO config (name, value) VALUES ('n" +
                                                      std::to_string(i) + "', '" + std::string(200, 'x') +
                                                      "');");
                                      }
                                      QFile f(file);
                                      ASSERT_TRUE(f.resize(5000)); // cut inside the second page
                                  }},
                      DamagedCase{"Directory", "Failed to locate and open database file: ",
                                  [](const QString& file) { ASSERT_TRUE(QDir().mkpath(file)); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsStoreTest, DataFolderThatCannotBeCreatedIsRaised) {
    // A regular file stands where a folder has to be made.
    const QString blockedParent = env.WriteFile(QStringLiteral("home/.local/share/blocked"), "x");
    // Here the data home itself is a file, so no folder can be made under it and Connect throws.
    EXPECT_THROW(MakeStore()->Connect(blockedParent, BundleId), TessavinBundle::IOError);

    // Second case: a file takes the bundle folder's own name inside the real data home.
    env.WriteFile(QStringLiteral("home/.local/share/") + BundleId, "x");
    auto store = MakeStore();
    EXPECT_THROW(store->Connect(env.DataHome(), BundleId), TessavinBundle::IOError);
    // A failed Connect leaves the store without a connection.
    EXPECT_FALSE(store->HasConnection());
}

// Ids that are empty, dots, or hold a slash would name the data home, its parent or a nested path;
// Connect must refuse each with false, make nothing and set no data path.
TEST_F(SettingsStoreTest, UnusableBundleIdNamesNoFolder) {
    for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../x"),
                              QStringLiteral("a/b")}) {
        auto store = MakeStore();
        EXPECT_FALSE(store->Connect(env.DataHome(), id)) << id.toStdString();
        EXPECT_FALSE(store->HasConnection());
        EXPECT_TRUE(store->DataPath().isEmpty());
    }
    // The data home stays empty, hidden entries included.
    EXPECT_TRUE(QDir(env.DataHome()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    // Nothing appears beside the data home either.
    EXPECT_FALSE(QFileInfo::exists(QDir(env.DataHome()).filePath(QStringLiteral("../x"))));
}

// ---- Reading and writing ------------------------------------------------------------------

TEST_F(SettingsStoreTest, UnknownNameReturnsTheDefaultUnchanged) {
    auto store = Connected();
    const QVariant fallback(qint64(-1));
    const QVariant read = store->Read(QStringLiteral("left"), fallback);
    // The fallback comes back with its own type, LongLong for a qint64, and is not turned into
    // text.
    EXPECT_EQ(read.typeId(), QMetaType::LongLong);
    EXPECT_EQ(read, fallback);
}

TEST_F(SettingsStoreTest, WritingAgainUpdatesTheOneRow) {
    auto store = Connected();
    store->Write(QStringLiteral("width"), 640);
    store->Write(QStringLiteral("width"), 800);
    const QVariant read = store->Read(QStringLiteral("width"), QVariant(qint64(-1)));
    // Stored values come back as QString, which still converts to the number.
    EXPECT_EQ(read.typeId(), QMetaType::QString);
    EXPECT_EQ(read.toString(), QStringLiteral("800"));
    EXPECT_EQ(read.toLongLong(), 800);

    Inspect db(DatabaseFile());
    // The second write replaced the first row instead of adding another.
    EXPECT_EQ(db.Rows("width"), 1);
}

// "Width" and "width" must be two settings with their own values.
TEST_F(SettingsStoreTest, NamesAreCaseSensitive) {
    auto store = Connected();
    store->Write(QStringLiteral("Width"), 1);
    store->Write(QStringLiteral("width"), 2);
    EXPECT_EQ(store->Read(QStringLiteral("Width"), QVariant()).toString(), QStringLiteral("1"));
    EXPECT_EQ(store->Read(QStringLiteral("width"), QVariant()).toString(), QStringLiteral("2"));
}

// Writing a null QVariant neither creates a row nor clears an existing one, and it logs nothing.
TEST_F(SettingsStoreTest, NullValueIsDroppedQuietly) {
    auto store = Connected();
    const QVariant fallback(qint64(-1));
    EXPECT_NO_THROW(store->Write(QStringLiteral("fresh"), QVariant()));
    EXPECT_EQ(store->Read(QStringLiteral("fresh"), fallback), fallback);

    store->Write(QStringLiteral("kept"), QStringLiteral("old"));
    EXPECT_NO_THROW(store->Write(QStringLiteral("kept"), QVariant()));
    EXPECT_EQ(store->Read(QStringLiteral("kept"), fallback).toString(), QStringLiteral("old"));
    EXPECT_TRUE(logged.isEmpty());
}

// Every kind of value lands in the TEXT column as text and comes back as that text.
TEST_F(SettingsStoreTest, ValuesAreStoredAsText) {
    struct Case {
        const char* name;
        QVariant value;
        QString text;
    };
    // Covers ints, a negative number, a double, non-ASCII text, an empty string and a name with a
    // non-ASCII letter.
    const Case cases[] = {
        {"int", QVariant(800), QStringLiteral("800")},
        {"negative", QVariant(qint64(-1)), QStringLiteral("-1")},
        // Beyond a double's exact range: must not pass through floating point.
        {"large", QVariant(qint64(9007199254740993)), QStringLiteral("9007199254740993")},
        {"double", QVariant(0.25), QStringLiteral("0.25")},
        {"text", QVariant(QStringLiteral("Grüße, 世界")), QStringLiteral("Grüße, 世界")},
        {"empty", QVariant(QString(QLatin1String(""))), QString(QLatin1String(""))},
        {"naïve name", QVariant(QStringLiteral("v")), QStringLiteral("v")},
    };
    auto store = Connected();
    for (const Case& c : cases)
        store->Write(QString::fromUtf8(c.name), c.value);
    store->Write(QStringLiteral("on"), true);
    store->Write(QStringLiteral("off"), false);

    Inspect db(DatabaseFile());
    for (const Case& c : cases) {
        const QVariant read = store->Read(QString::fromUtf8(c.name), QVariant());
        EXPECT_EQ(read, QVariant(c.text)) << c.name;
        // The storage class must be text, not INTEGER or REAL, for every case.
        EXPECT_EQ(db.Value(c.name).second, "text") << c.name;
    }
    // How a boolean is spelled is ours to choose; it must be text that reads back as the boolean.
    for (const auto& [name, value] : {std::pair{"on", true}, std::pair{"off", false}}) {
        const QVariant read = store->Read(QString::fromUtf8(name), QVariant());
        EXPECT_EQ(read.typeId(), QMetaType::QString) << name;
        // QVariant reads the strings "false" and "0" and an empty string as false, and any other
        // non-empty text as true.
        EXPECT_EQ(read.toBool(), value) << name << " read back as " << read.toString().toStdString();
        EXPECT_EQ(db.Value(name).second, "text") << name;
    }
}

TEST_F(SettingsStoreTest, SettingsSurviveANewStore) {
    // Each Connected() store is a temporary, so the first is closed before the second reads.
    Connected()->Write(QStringLiteral("top"), 120);
    EXPECT_EQ(Connected()->Read(QStringLiteral("top"), QVariant()), QVariant(QStringLiteral("120")));
}

// ---- The version floor ---------------------------------------------------------------------

TEST_F(SettingsStoreTest, TheVersionFloorOnlyRisesSurvivesANewStoreAndIsNoSetting) {
    auto store = Connected();
    // An id that has never been raised reads 0.
    EXPECT_EQ(store->VersionFloor(QStringLiteral("child")), 0);
    // Nothing recorded, nothing added to the file.
    EXPECT_FALSE(Inspect(DatabaseFile()).HasTable("version_floor"));
    // Raising to 2 after 3, and to 4 after 5, must not lower the floor, so it ends at 5.
    for (qint64 version : {3, 2, 5, 4})
        store->RaiseVersionFloor(QStringLiteral("child"), version);
    EXPECT_EQ(store->VersionFloor(QStringLiteral("child")), 5);
    // The page's settings of the same name neither read nor move it.
    store->Write(QStringLiteral("child"), 1);
    // Read with a QString default; the stored text "1" compares equal to it.
    EXPECT_EQ(store->Read(QStringLiteral("child"), QString()), QStringLiteral("1"));
    store.reset();
    // A new store must read the floor back from the file.
    EXPECT_EQ(Connected()->VersionFloor(QStringLiteral("child")), 5);
    // A floor raised for one id leaves another at 0.
    EXPECT_EQ(Connected()->VersionFloor(QStringLiteral("other")), 0);
    // Nothing about the floor is logged.
    EXPECT_TRUE(logged.isEmpty()) << logged.join('\n').toStdString();
}
