// The one walk from a native path to opened folders and files: another user's link is refused at
// every part of a path, by every file call, and what a save checked is what its commit writes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/errors.h"
#include "files_test_support.h"
#include "hostile_paths.h"
#include "platform/file_stream.h"
#include "platform/file_system.h"
#include "platform/path_walk.h"
#include "support/filesystem_user.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// The error number and message of the IOError that call throws; 0 when it throws none.
std::pair<int, std::string> ioError(const std::function<void()>& call) {
    try {
        call();
    } catch (const IOError& error) {
        return {error.ErrorNumber(), error.what()};
    }
    return {0, {}};
}

void saveInPieces(const QString& path, const QByteArray& bytes) {
    Platform::FileReplacement replacement(path);
    replacement.Write(bytes.constData(), bytes.size());
    replacement.Commit();
}

void link(const QString& path, const QString& target) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0)
        << std::strerror(errno);
}

QStringList hiddenFiles(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".*.part"), QStringLiteral(".*.undo")},
                                  QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace

TEST(PathWalk, AnotherUsersLinkIsRefusedAtEveryPartByEveryCall) {
    HostileScene scene;
    if (!scene.WhyNot().isEmpty())
        GTEST_SKIP() << qPrintable(scene.WhyNot());
    const QString home = QFileInfo(scene.Secret).absolutePath();
    // Each way names the victim's home through a link of the other user's, and each call then
    // reaches for something inside it.
    scene.Plant(scene.Shared + "/exports", home);
    const QString drop = scene.Env().Path(QStringLiteral("tmp/drop/")).chopped(1);
    SetMode(drop, 01777); // the victim's own drop folder, which everyone may write
    scene.Plant(drop + "/in", home);
    link(home + "/../mine", scene.Shared + "/exports");
    scene.Plant(scene.Shared + "/secret-link", scene.Secret);
    scene.Plant(scene.Shared + "/home-link", home);
    const struct {
        const char* Name;
        QString Folder;
    } ways[] = {
        {"a link as the first folder on the way", scene.Shared + "/exports"},
        {"a link as a deeper folder", drop + "/in"},
        {"behind a link of the user's own", scene.Env().Root() + "/mine"},
        {"a link as the folder a call names", scene.Shared + "/home-link"},
    };
    const QString desktopFile = "/.config/autostart/report.desktop";
    for (const auto& way : ways) {
        SCOPED_TRACE(way.Name);
        const QString f = way.Folder;
        const struct {
            const char* Name;
            std::function<void()> Call;
        } calls[] = {
            {"save", [&] { Platform::ReplaceFile(f + desktopFile, "[Desktop Entry]"); }},
            {"save in pieces", [&] { saveInPieces(f + desktopFile, "[Desktop Entry]"); }},
            {"read",
             [&] {
                 Platform::ReadFile(
                     f + "/secret.txt", 1000, [](qint64) {}, [](const char*, qsizetype) {});
             }},
            {"read in pieces", [&] { Platform::ReadableFile file(f + "/secret.txt"); }},
            {"list", [&] { Platform::FolderEntries(f); }},
            {"open a folder", [&] { Platform::OpenFolder folder(f); }},
            {"make folders", [&] { Platform::MakeFolders(f + "/.config/autostart/new"); }},
            {"describe", [&] { Platform::StatusOfPath(f + "/secret.txt"); }},
        };
        for (const auto& call : calls) {
            SCOPED_TRACE(call.Name);
            const auto [number, message] = ioError(call.Call);
            EXPECT_EQ(number, EACCES) << message;
            EXPECT_NE(message.find("Not following the link"), std::string::npos) << message;
        }
    }
    // The link itself as the last part, to a file.
    for (const auto& call : std::initializer_list<std::function<void()>>{
             [&] { Platform::ReplaceFile(scene.Shared + "/secret-link", "planted"); },
             [&] { saveInPieces(scene.Shared + "/secret-link", "planted"); },
             [&] { Platform::ReadableFile file(scene.Shared + "/secret-link"); },
             [&] { Platform::StatusOfPath(scene.Shared + "/secret-link"); }})
        EXPECT_EQ(ioError(call).first, EACCES);
    EXPECT_EQ(ReadAll(scene.Secret), "the victim's secret");
    EXPECT_EQ(scene.AutostartEntries(), QStringList());
    EXPECT_EQ(hiddenFiles(home), QStringList());
}

TEST(PathWalk, LinksTheRuleAllowsAreFollowedAtEveryPart) {
    HostileScene scene;
    if (!scene.WhyNot().isEmpty())
        GTEST_SKIP() << qPrintable(scene.WhyNot());
    const QString home = QFileInfo(scene.Secret).absolutePath();
    // The user's own link in the shared folder, and the other user's link in a folder of the
    // other user's own that is no sticky folder for everyone.
    link(scene.Shared + "/mine", home);
    const QString theirs = scene.Env().Path(QStringLiteral("tmp/theirs/")).chopped(1);
    scene.GiveToOther(theirs);
    SetMode(theirs, 0755);
    scene.Plant(theirs + "/to-home", home);
    for (const QString& folder : {scene.Shared + "/mine", theirs + "/to-home"}) {
        SCOPED_TRACE(folder.toStdString());
        Platform::MakeFolders(folder + "/.config/autostart");
        Platform::ReplaceFile(folder + "/notes.txt", "through a link");
        EXPECT_EQ(ReadAll(home + "/notes.txt"), "through a link");
        EXPECT_TRUE(Platform::StatusOfPath(folder + "/notes.txt").Exists);
        EXPECT_TRUE(Platform::FolderEntries(folder).contains(QStringLiteral("secret.txt")));
    }
}

TEST(PathWalk, LinksAreFollowedAsTheSystemFollowsThemWithinItsBound) {
    TempEnvironment env;
    const QString root = env.Root();
    env.WriteFile(QStringLiteral("a/b/file.txt"), "in b");
    env.WriteFile(QStringLiteral("a/other.txt"), "in a");
    // ".." after a link climbs from the link's target, as the system climbs.
    link(root + "/to-b", QStringLiteral("a/b"));
    EXPECT_EQ(ReadAll(root + "/to-b/../other.txt"), "in a") << "the system's own reading";
    QByteArray read;
    Platform::ReadFile(
        root + "/to-b/../other.txt", 100, [](qint64) {},
        [&](const char* bytes, qsizetype count) { read.append(bytes, count); });
    EXPECT_EQ(read, "in a");
    // A relative target is taken from the link's own folder; a chain is followed to its end.
    link(root + "/a/b/again", QStringLiteral("../b/file.txt"));
    link(root + "/chain", QStringLiteral("to-b/again"));
    EXPECT_EQ(Platform::ReadableFile(root + "/chain").Size(), 4);
    EXPECT_EQ(Platform::WalkPath(root + "/chain").Followed, QFile::encodeName(root + "/a/b/file.txt"));
    // A loop, and a chain one longer than the bound, fail as the system fails them.
    link(root + "/loop1", QStringLiteral("loop2"));
    link(root + "/loop2", QStringLiteral("loop1"));
    EXPECT_EQ(ioError([&] { Platform::ReplaceFile(root + "/loop1", "x"); }).first, ELOOP);
    QString previous = root + "/a/b/file.txt";
    for (int i = 0; i <= Platform::MaxLinks; ++i) {
        const QString next = root + "/hop" + QString::number(i);
        link(next, previous);
        previous = next;
    }
    EXPECT_EQ(Platform::ReadableFile(root + "/hop" + QString::number(Platform::MaxLinks - 1)).Size(), 4);
    EXPECT_EQ(ioError([&] { Platform::ReadableFile file(previous); }).first, ELOOP);
    // Deeper than the bound on links, folders are still made: making one is no link.
    QString deep = root + "/deep";
    for (int i = 0; i <= Platform::MaxLinks; ++i)
        deep += "/" + QString::number(i);
    Platform::MakeFolders(deep);
    EXPECT_TRUE(QFileInfo(deep).isDir());
    // A dangling link is made no folder, and a file on the way is no folder.
    link(root + "/dangling", root + "/gone/away");
    EXPECT_EQ(ioError([&] { Platform::MakeFolders(root + "/dangling"); }).first, EEXIST);
    EXPECT_FALSE(QFileInfo::exists(root + "/gone"));
    EXPECT_EQ(ioError([&] { Platform::ReplaceFile(root + "/a/other.txt/x", "x"); }).first, ENOTDIR);
    EXPECT_EQ(ioError([&] { Platform::MakeFolders(root + "/a/other.txt/x"); }).first, ENOTDIR);
}

TEST(PathWalk, AFileSwappedForALinkBeforeTheCommitIsNotWrittenThrough) {
    HostileScene scene;
    if (!scene.WhyNot().isEmpty())
        GTEST_SKIP() << qPrintable(scene.WhyNot());
    // The victim runs as a user of its own here, so that the other user's file cannot become
    // the victim's and is written in place.
    constexpr uid_t Victim = 65534;
    ASSERT_EQ(::chown(QFile::encodeName(scene.Secret).constData(), Victim, Victim), 0);
    const QString shared = scene.Env().WriteFile(QStringLiteral("tmp/shared.csv"), "their table");
    scene.GiveToOther(shared);
    SetMode(shared, 0666);
    std::pair<int, std::string> atCommit, afterwards;
    {
        FilesystemUser victim(Victim, Victim);
        Platform::FileReplacement replacement(shared);
        replacement.Write("the page's bytes", 16);
        // Between the save's check and its commit, the other user puts a link to the victim's
        // private file in the shared file's place (from a thread of its own, which takes the
        // process's own file-system user back: a new thread starts with its maker's).
        std::thread([&] {
            FilesystemUser root(0, 0);
            ASSERT_EQ(::rename(QFile::encodeName(shared).constData(),
                               QFile::encodeName(shared + ".old").constData()),
                      0);
            scene.Plant(shared, scene.Secret);
        }).join();
        atCommit = ioError([&] { replacement.Commit(); });
        // A whole-file save is a save in pieces of one piece: it meets the link at its check.
        afterwards = ioError([&] { Platform::ReplaceFile(shared, "the page's bytes"); });
    }
    EXPECT_EQ(atCommit.first, EAGAIN) << atCommit.second;
    EXPECT_EQ(afterwards.first, EACCES) << afterwards.second;
    EXPECT_EQ(ReadAll(scene.Secret), "the victim's secret");
    EXPECT_EQ(ReadAll(shared + ".old"), "their table");
    EXPECT_EQ(hiddenFiles(scene.Shared), QStringList());
}

TEST(PathWalk, AFolderReplacedByALinkMidSaveKeepsTheSaveInTheFolderThatWasChecked) {
    HostileScene scene;
    if (!scene.WhyNot().isEmpty())
        GTEST_SKIP() << qPrintable(scene.WhyNot());
    // A folder of the other user's, in which the victim saves a new file and a hard-linked one
    // (written in place).
    const QString team = scene.Env().Path(QStringLiteral("tmp/team/")).chopped(1);
    SetMode(team, 0777);
    scene.GiveToOther(team);
    const QString linked = scene.Env().WriteFile(QStringLiteral("tmp/team/linked.txt"), "old");
    ASSERT_EQ(::link(QFile::encodeName(linked).constData(), QFile::encodeName(team + "/second").constData()),
              0);
    Platform::FileReplacement fresh(team + "/report.desktop");
    fresh.Write("[Desktop Entry]", 15);
    Platform::FileReplacement inPlace(team + "/linked.txt");
    inPlace.Write("new", 3);
    ASSERT_EQ(::rename(QFile::encodeName(team).constData(), QFile::encodeName(team + ".moved").constData()),
              0);
    scene.Plant(team, scene.Autostart);
    fresh.Commit();
    EXPECT_EQ(ReadAll(team + ".moved/report.desktop"), "[Desktop Entry]");
    EXPECT_EQ(scene.AutostartEntries(), QStringList());
    // The name was moved with its folder: it still names the file that was checked.
    inPlace.Commit();
    EXPECT_EQ(ReadAll(team + ".moved/second"), "new");
}

TEST(PathWalk, AHardLinkInASharedStickyFolderIsReplacedNotWrittenThrough) {
    HostileScene scene;
    if (!scene.WhyNot().isEmpty())
        GTEST_SKIP() << qPrintable(scene.WhyNot());
    // Another name for the victim's private file, made in the shared folder (which the kernel
    // lets anyone do where fs.protected_hardlinks is off).
    const QString planted = scene.Shared + "/report.csv";
    ASSERT_EQ(::link(QFile::encodeName(scene.Secret).constData(), QFile::encodeName(planted).constData()), 0);
    Platform::ReplaceFile(planted, "the page's table");
    EXPECT_EQ(ReadAll(planted), "the page's table");
    EXPECT_EQ(ReadAll(scene.Secret), "the victim's secret");
    // Outside such a folder, a hard-linked file is written in place and its names stay joined.
    const QString home = QFileInfo(scene.Secret).absolutePath();
    ASSERT_EQ(
        ::link(QFile::encodeName(scene.Secret).constData(), QFile::encodeName(home + "/joined").constData()),
        0);
    saveInPieces(home + "/joined", "both names");
    EXPECT_EQ(ReadAll(scene.Secret), "both names");
    EXPECT_EQ(hiddenFiles(home), QStringList());
}
