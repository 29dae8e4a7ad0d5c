/*
 * Exercises InstallArchive and RecoverInterruptedInstall on a temporary tree, using zip fixtures.
 * installOldChild lays down a version-1 child that includes a private notes.db. expectNoLeftovers
 * asserts that the staging and retired sibling folders are gone after a finished, stopped or
 * refused install. Snapshot comparisons taken before and after show that a stopped or refused
 * install leaves the tree unchanged. The recovery test builds each half-finished swap by hand and
 * checks which child survives.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <QDir>
#include <QFileInfo>

#include "support/temp_environment.h"
#include "update/archive.h"
#include "update_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// An installed child with a file of the child's own (not in any archive) and an old page.
QString installOldChild(TempEnvironment& env) {
    const QString app = env.Path(QStringLiteral("data/application"));
    env.WriteFile(QStringLiteral("data/application/application.json"), R"({"version": 1})");
    env.WriteFile(QStringLiteral("data/application/www/index.html"), "<p>version 1</p>");
    env.WriteFile(QStringLiteral("data/application/notes.db"), "the child's own data");
    // Owner-only modes let a later test show that the install keeps the modes of files the archive
    // does not contain.
    QFile::setPermissions(app + QStringLiteral("/notes.db"), QFile::ReadOwner | QFile::WriteOwner);
    return app;
}

void expectNoLeftovers(const QString& app) {
    EXPECT_FALSE(QFileInfo::exists(StagingFolderOf(app)));
    EXPECT_FALSE(QFileInfo::exists(RetiredFolderOf(app)));
}

TEST(ArchiveInstall, UnpacksOverTheInstalledChildKeepingItsOwnFilesAndTheArchivesModes) {
    TempEnvironment env;
    const QString app = installOldChild(env);
    InstallArchive(FixturePath(QStringLiteral("good.zip")), app);

    EXPECT_EQ(ReadAll(app + QStringLiteral("/application.json")), QByteArray("{\"version\": 2}\n"));
    EXPECT_EQ(ReadAll(app + QStringLiteral("/www/index.html")), QByteArray("<p>version 2</p>\n"));
    EXPECT_EQ(ReadAll(app + QStringLiteral("/notes.db")), QByteArray("the child's own data"));
    // Qt reports ReadUser and WriteUser for a file owned by the running user, so the expected set
    // holds both the owner and the user flags.
    EXPECT_EQ(QFileInfo(app + QStringLiteral("/notes.db")).permissions(),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // The archive's executable bit survives, including for other users, while plain pages stay
    // non-executable.
    const QFileInfo program(app + QStringLiteral("/bin/tessavinbundleweb"));
    EXPECT_TRUE(program.isExecutable());
    EXPECT_TRUE(program.permissions().testFlag(QFile::ExeOther));
    EXPECT_FALSE(QFileInfo(app + QStringLiteral("/www/index.html")).isExecutable());
    // A link in the archive is recreated as a link, and reading through it gives the new page.
    const QFileInfo link(app + QStringLiteral("/www/current.html"));
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(ReadAll(link.filePath()), QByteArray("<p>version 2</p>\n"));
    expectNoLeftovers(app);
}

TEST(ArchiveInstall, FillsAMissingFolder) {
    TempEnvironment env;
    // The application folder does not exist beforehand; the install must create it.
    const QString app = env.Path(QStringLiteral("data")) + QStringLiteral("/application");
    InstallArchive(FixturePath(QStringLiteral("good.zip")), app);
    EXPECT_EQ(ReadAll(app + QStringLiteral("/application.json")), QByteArray("{\"version\": 2}\n"));
    expectNoLeftovers(app);
}

TEST(ArchiveInstall, NothingIsLeftWritableByOthersAndAFinishedInstallIsMarked) {
    TempEnvironment env;
    const QString app = installOldChild(env);
    InstallArchive(FixturePath(QStringLiteral("world_writable.zip")), app);
    // The world-writable fixture loses group and other write access but keeps other read access.
    // "run" keeps its execute bit for others.
    for (const char* name : {"www", "www/index.html", "run"}) {
        const auto permissions = QFileInfo(app + QLatin1Char('/') + QLatin1String(name)).permissions();
        EXPECT_FALSE(permissions & (QFile::WriteGroup | QFile::WriteOther)) << name;
        EXPECT_TRUE(permissions & QFile::ReadOther) << name;
    }
    EXPECT_TRUE(QFileInfo(app + QStringLiteral("/run")).permissions().testFlag(QFile::ExeOther));
    EXPECT_TRUE(IsMarkedComplete(app));
}

TEST(ArchiveInstall, AStoppedInstallChangesNothing) {
    TempEnvironment env;
    const QString app = installOldChild(env);
    const auto before = Snapshot(app);
    int asked = 0;
    EXPECT_THROW(
        InstallArchive(FixturePath(QStringLiteral("good.zip")), app, {}, {}, [&] { return ++asked > 2; }),
        InstallStopped);
    EXPECT_EQ(Snapshot(app), before);
    expectNoLeftovers(app);
}

TEST(ArchiveInstall, RefusesHostileArchivesWholeAndNamesTheEntryAndTheReason) {
    struct Case {
        const char* fixture;
        ArchiveLimits limits;
        const char* reason;
    };
    // Default limits apart from 50 free bytes, which good.zip exceeds.
    ArchiveLimits tinyDisk;
    tinyDisk.FreeBytes = 50;
    ArchiveLimits smallCap;
    smallCap.MaxTotalBytes = 20;
    // Each reason is matched as a substring of what(). Some cases give only the tail of the
    // message, and the bomb case shows the default total cap of 4294967296 bytes.
    const std::vector<Case> cases = {
        {"dotdot.zip", {}, "entry \"../x\": the name contains \"..\""},
        {"absolute.zip", {}, "entry \"/tmp/tessavinbundle-absolute\": the name is absolute"},
        {"backslash.zip", {}, "the name contains a backslash"},
        {"nul.zip", {}, "entry \"a\\0b.txt\": the name contains a NUL"},
        {"not_utf8.zip", {}, "entry \"caf\xEF\xBF\xBD.html\": the name is not UTF-8 text"},
        {"symlink_escape.zip", {}, "entry \"www/up\": the link points outside the folder"},
        {"symlink_absolute.zip", {}, "entry \"etc\": the link points outside the folder"},
        {"through_link.zip", {}, "entry \"lib/x.txt\": it would be written through the link \"lib\""},
        {"bomb.zip", {}, "entry \"big2.bin\": the entries declare more than 4294967296 bytes together"},
        {"good.zip", smallCap, "the entries declare more than 20 bytes together"},
        {"good.zip", tinyDisk, "more than the 50 bytes free on the disk"},
        {"truncated.zip", {}, "not a zip archive"},
        {"not_a_zip.zip", {}, "not a zip archive"},
        {"damaged_last.zip", {}, "entry \"zz_last.bin\""},
    };
    for (const Case& c : cases) {
        // A fresh environment for each case keeps one refusal's effects out of the next case.
        TempEnvironment env;
        const QString app = installOldChild(env);
        // The snapshot covers the whole root, not just the application folder, so writes beside
        // the folder are caught too.
        const auto before = Snapshot(env.Root());
        try {
            InstallArchive(FixturePath(QString::fromLatin1(c.fixture)), app, c.limits);
            ADD_FAILURE() << c.fixture << " was installed";
        } catch (const ArchiveError& error) {
            EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos)
                << c.fixture << ": " << error.what();
        }
        // Nothing written anywhere: not in the folder, not beside it, not outside it.
        EXPECT_EQ(Snapshot(env.Root()), before) << c.fixture;
        // The absolute-name fixture must not have created its target.
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/tessavinbundle-absolute")));
    }
}

TEST(ArchiveInstall, ReplacesALinkOfTheInstalledChildInsteadOfWritingThroughIt) {
    TempEnvironment env;
    const QString app = installOldChild(env);
    const QString outside = env.Path(QStringLiteral("outside"));
    // The file is removed first because rmdir only removes an empty folder.
    QFile::remove(app + QStringLiteral("/www/index.html"));
    QDir(app).rmdir(QStringLiteral("www"));
    // Asserted, because without the link the test would prove nothing.
    ASSERT_TRUE(QFile::link(outside, app + QStringLiteral("/www")));
    InstallArchive(FixturePath(QStringLiteral("good.zip")), app);
    EXPECT_FALSE(QFileInfo(app + QStringLiteral("/www")).isSymLink());
    // The new www must be a real folder, and nothing may have been written through the old link.
    EXPECT_TRUE(QDir(outside).isEmpty());
}

TEST(ArchiveRecovery, CompletesOrUndoesAnInterruptedSwap) {
    // Stopped between the two renames: the old child comes back, the staged one goes.
    {
        TempEnvironment env;
        const QString app = installOldChild(env);
        const auto old = Snapshot(app);
        // This rename imitates the first of the two renames of a swap, with the old child moved
        // aside and staging still present.
        ASSERT_TRUE(QDir().rename(app, RetiredFolderOf(app)));
        env.WriteFile(QStringLiteral("data/application.update-staging/application.json"),
                      R"({"version": 2})");
        RecoverInterruptedInstall(app);
        EXPECT_EQ(Snapshot(app), old);
        expectNoLeftovers(app);
    }
    // Stopped after the swap: the new child stays, the old one's remains go.
    {
        TempEnvironment env;
        const QString app = installOldChild(env);
        const auto current = Snapshot(app);
        env.WriteFile(QStringLiteral("data/application.update-staging/application.json"),
                      R"({"version": 0})");
        env.WriteFile(QStringLiteral("data/application.update-retired/application.json"),
                      R"({"version": 0})");
        // With the application folder present, recovery keeps it and deletes both the staging and
        // the retired folders.
        RecoverInterruptedInstall(app);
        EXPECT_EQ(Snapshot(app), current);
        expectNoLeftovers(app);
    }
}

} // namespace
