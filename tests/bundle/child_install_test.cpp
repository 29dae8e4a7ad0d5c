// Installing the shipped child, choosing ports and telling loopback addresses apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>

#include <fcntl.h>
#include <sys/stat.h>

#include "bundle/child_install.h"
#include "core/errors.h"
#include "support/temp_environment.h"
#include "update/child_origin.h"
#include "update/staged_install.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// Each test ships resources under resources/compiled/linux and installs into data/application.
// Only data is created up front, so the application folder starts absent.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        resources = env.Path(QStringLiteral("resources"));
        application = env.Root() + QStringLiteral("/data/application");
        QDir().mkpath(env.Root() + QStringLiteral("/data"));
    }
    // Writes a file into the shipped linux folder, creating its parent folders as needed.
    void ship(const QString& relative, const QByteArray& content) {
        env.WriteFile(QStringLiteral("resources/compiled/linux/") + relative, content);
    }
    // Installs with web as the executable name and linux as the platform. The result is what the
    // case table calls Reload: whether the configuration must be read again.
    bool install() {
        return InstallShippedChild(resources, application, QStringLiteral("web"), QStringLiteral("linux"));
    }
    // A file that does not exist reads as empty, which the case table uses to mean no executable
    // in place.
    QByteArray installed(const QString& relative) const {
        return ReadAll(application + QLatin1Char('/') + relative);
    }

    TempEnvironment env;
    QString resources;
    QString application;
};

TEST_F(InstallTest, FirstInstallCopiesTheWholeFolderWithPermissions) {
    ship(QStringLiteral("web"), "binary");
    // Owner-only permissions with the execute bit, so the test can see that bit survive the copy.
    QFile::setPermissions(resources + QStringLiteral("/compiled/linux/web"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ship(QStringLiteral("application.json"), "{\"version\": 3}");
    ship(QStringLiteral("www/css/site.css"), "body{}");
    // The link has a relative target, so it resolves inside whichever folder it ends up in.
    QFile::link(QStringLiteral("www/css/site.css"), resources + QStringLiteral("/compiled/linux/style-link"));

    // A first install returns true: there was no configuration before, so it must be read.
    EXPECT_TRUE(install());
    EXPECT_EQ(installed(QStringLiteral("web")), QByteArray("binary"));
    EXPECT_TRUE(QFileInfo(application + QStringLiteral("/web")).isExecutable());
    EXPECT_EQ(installed(QStringLiteral("www/css/site.css")), QByteArray("body{}"));
    // Links stay links rather than pulling in whatever they point to.
    EXPECT_TRUE(QFileInfo(application + QStringLiteral("/style-link")).isSymLink());
    // Only the application folder may remain in data; any staging or leftover folder beside it
    // fails this.
    EXPECT_EQ(QDir(env.Root() + QStringLiteral("/data")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("application")});
}

// Collects what is logged while it lives.
class LogLines {
public:
    // Installs the collector and keeps the previous handler to restore on destruction. The lines
    // live in a static list that outlives each collector, so callers clear it themselves before
    // use.
    LogLines() { mPrevious = qInstallMessageHandler(&LogLines::handle); }
    ~LogLines() { qInstallMessageHandler(mPrevious); }
    // A function-local static, so the handler, a plain function, can reach the list without an
    // instance.
    static QStringList& Lines() {
        static QStringList lines;
        return lines;
    }

private:
    // Every message type and context is taken alike; only the text is kept.
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) { Lines() << message; }
    QtMessageHandler mPrevious = nullptr;
};

// The decision lines of InstallShippedChild among the lines logged.
QStringList decisionLines(const QStringList& lines) {
    QStringList decisions;
    // The two prefixes also cover the kept-as-it-is messages, which begin with "Installed child
    // kept".
    for (const QString& line : lines)
        if (line.startsWith(QStringLiteral("Installed child kept")) ||
            line.startsWith(QStringLiteral("Shipped child installed")))
            decisions << line;
    return decisions;
}

TEST_F(InstallTest, WhatIsCopiedDependsOnTheInstalledChildItsRecordAndTheResources) {
    // The shipped child is version 2; an installed configuration is told apart from the shipped
    // one by its "installed" member unless the case installs the shipped one itself.
    const QByteArray shippedConfig = "{\"version\": 2}";
    // How the origin record is prepared before installing. ThisCopy records the digest of the
    // current shipped folder; OtherCopy records a digest that differs from it. Update records an
    // update of the installed version; UpdateOfAnotherVersion records an update three versions
    // above it.
    enum class Record { None, ThisCopy, OtherCopy, Update, UpdateOfAnotherVersion };
    struct Case {
        const char* Name;
        // ShipCompiled creates resources/compiled; ShipPlatform also ships web and
        // application.json for linux. HaveFolder lays out an installed child with its own
        // configuration and notes.db.
        bool ShipCompiled, ShipPlatform, HaveFolder;
        // The installed executable: the shipped one, one of its own, or none.
        const char* ExecutableBefore;
        // Whether the installed folder carries the mark of a finished install.
        bool Marked;
        // Version written into the installed configuration; the records are built from it too.
        int InstalledVersion;
        Record Recorded;
        bool Reload;                  // the configuration is to be read again
        QByteArray ExecutableAfter;   // empty: none in place afterwards
        bool ConfigShipped;           // the shipped configuration replaced the installed one
        const char* Logged;           // the one decision line
        bool ConfigAsShipped = false; // the installed configuration is the shipped one's bytes
    };
    // Worked row: the child is installed as version 3 and recorded as an update, while version 2
    // is shipped. The installed child is newer and came from an update, so install returns false.
    // Both web and the configuration stay the child's own, and the one decision line starts with
    // "Installed child kept".
    const Case cases[] = {
        {"a child installed from this shipped copy is kept, also when its files changed since", true, true,
         true, "mine", true, 2, Record::ThisCopy, false, "mine", false,
         "Installed child kept: version 2 from a shipped copy, which is unchanged"},
        {"another shipped copy of the same version replaces it", true, true, true, "mine", true, 2,
         Record::OtherCopy, true, "shipped", true,
         "Shipped child installed: version 2; its content differs from the shipped copy installed before "
         "(version 2)"},
        {"another shipped copy replaces a newer child from a shipped copy too", true, true, true, "mine",
         true, 3, Record::OtherCopy, true, "shipped", true,
         "Shipped child installed: version 2; its content differs from the shipped copy installed before "
         "(version 3)"},
        {"a newer child from an update is kept", true, true, true, "mine", true, 3, Record::Update, false,
         "mine", false, "Installed child kept: version 3 from an update, newer than the shipped 2"},
        {"a child from an update as new as the shipped one is kept", true, true, true, "mine", true, 2,
         Record::Update, false, "mine", false,
         "Installed child kept: version 2 from an update, as new as the shipped 2"},
        {"an older child from an update is replaced", true, true, true, "mine", true, 1, Record::Update, true,
         "shipped", true,
         "Shipped child installed: version 2, newer than the installed version 1 from an update"},
        {"a record of another version says nothing about the child", true, true, true, "mine", true, 2,
         Record::UpdateOfAnotherVersion, true, "shipped", true,
         "Shipped child installed: version 2; the installed version 2 of unknown origin differs from it"},
        {"without a record, a child of the same version unlike the shipped one is replaced", true, true, true,
         "mine", true, 2, Record::None, true, "shipped", true,
         "Shipped child installed: version 2; the installed version 2 of unknown origin differs from it"},
        {"without a record, the shipped copy itself is kept and recorded", true, true, true, "shipped", true,
         2, Record::None, false, "shipped", true,
         "Installed child kept: version 2, the same as the shipped copy", true},
        {"without a record, an older child is replaced", true, true, true, "mine", true, 1, Record::None,
         true, "shipped", true,
         "Shipped child installed: version 2, newer than the installed version 1 of unknown origin"},
        {"without a record, a newer child is kept", true, true, true, "mine", true, 3, Record::None, false,
         "mine", false, "Installed child kept: version 3 of unknown origin, newer than the shipped 2"},
        {"an install of the shipped child that never finished is repaired", true, true, true, "shipped",
         false, 2, Record::None, true, "shipped", true,
         "Shipped child installed: version 2; the installed version 2 whose install never finished differs "
         "from it"},
        {"an unmarked child newer than the shipped one is only marked", true, true, true, "mine", false, 3,
         Record::None, false, "mine", false,
         "Installed child kept: version 3 whose install never finished, newer than the shipped 2"},
        {"an unmarked child that is the shipped copy is marked and recorded", true, true, true, "shipped",
         false, 2, Record::None, false, "shipped", true,
         "Installed child kept: version 2, the same as the shipped copy", true},
        {"a whole folder without executable is completed, its files kept", true, true, true, "", true, 2,
         Record::None, true, "shipped", false,
         "Shipped child installed: its missing files added to the installed version 2, which lacked its "
         "executable"},
        {"a whole folder without executable older than the shipped child takes the shipped files", true, true,
         true, "", true, 1, Record::None, true, "shipped", true,
         "Shipped child installed: version 2, newer than the installed version 1, which lacked its "
         "executable"},
        {"an unmarked folder without executable gets the shipped child", true, true, true, "", false, 2,
         Record::None, true, "shipped", true,
         "Shipped child installed: version 2, as the installed child has no executable and its install never "
         "finished"},
        {"no child installed: the shipped one is", true, true, false, "", false, 0, Record::None, true,
         "shipped", true, "Shipped child installed: version 2, as none was installed"},
        {"no compiled folder: nothing happens", false, false, false, "", false, 0, Record::None, false, "",
         false, "Installed child kept as it is: the resources ship none"},
        {"compiled without this platform: reload only", true, false, false, "", false, 0, Record::None, true,
         "", false, "Installed child kept as it is: the resources ship none for linux"},
    };
    // Folder whose digest the records are compared with.
    const QString shippedFolder = resources + QStringLiteral("/compiled/linux");
    for (const Case& c : cases) {
        // Names the row in every failure reported inside the loop.
        SCOPED_TRACE(c.Name);
        // Both folders are rebuilt from nothing for each row, so no file, mark or record leaks
        // from the row before.
        QDir(resources).removeRecursively();
        QDir(application).removeRecursively();
        QDir().mkpath(resources);
        if (c.ShipCompiled)
            QDir().mkpath(resources + QStringLiteral("/compiled"));
        if (c.ShipPlatform) {
            ship(QStringLiteral("web"), "shipped");
            ship(QStringLiteral("application.json"), shippedConfig);
        }
        // For example, InstalledVersion 3 gives {"version": 3, "installed": true}, which never
        // equals the shipped bytes.
        const QByteArray installedConfig =
            c.ConfigAsShipped
                ? shippedConfig
                : QStringLiteral("{\"version\": %1, \"installed\": true}").arg(c.InstalledVersion).toUtf8();
        if (c.HaveFolder) {
            env.WriteFile(QStringLiteral("data/application/application.json"), installedConfig);
            // A file only the child has; every row with a folder expects it to survive whatever is
            // installed.
            env.WriteFile(QStringLiteral("data/application/notes.db"), "the child's own data");
            // An empty ExecutableBefore means no executable at all, not an empty one.
            if (*c.ExecutableBefore)
                env.WriteFile(QStringLiteral("data/application/web"), c.ExecutableBefore);
            if (c.Marked)
                MarkComplete(application);
        }
        // As long as a digest, 64 bytes, but not the digest of the shipped folder.
        const QByteArray other(64, 'a');
        switch (c.Recorded) {
        case Record::None:
            break;
        case Record::ThisCopy:
            WriteChildOrigin(
                application.toStdString(),
                ChildOrigin::Shipped(c.InstalledVersion, ReadShippedContent(shippedFolder).Digest,
                                     {QStringLiteral("application.json"), QStringLiteral("web")}));
            break;
        case Record::OtherCopy:
            WriteChildOrigin(application.toStdString(), ChildOrigin::Shipped(c.InstalledVersion, other, {}));
            break;
        case Record::Update:
            WriteChildOrigin(application.toStdString(), ChildOrigin::Update(c.InstalledVersion));
            break;
        case Record::UpdateOfAnotherVersion:
            // The recorded version differs from the installed one, so the record does not describe
            // this child.
            WriteChildOrigin(application.toStdString(), ChildOrigin::Update(c.InstalledVersion + 3));
            break;
        }
        // Taken before installing, so a kept child's record can be compared afterwards.
        const std::optional<ChildOrigin> recordBefore = ReadChildOrigin(application);

        // Cleared before collecting, since the static list would still hold the previous row's
        // lines; the collector lives until the end of this iteration.
        LogLines::Lines().clear();
        LogLines log;
        // The return value, the single decision line and the files afterwards are all compared
        // with the row.
        EXPECT_EQ(install(), c.Reload);
        const QStringList decisions = decisionLines(LogLines::Lines());
        // On failure, prints everything logged to show which decision lines came out.
        ASSERT_EQ(decisions.size(), 1) << LogLines::Lines().join(QLatin1Char('\n')).toStdString();
        // Only the start of the line is compared, so it may go on with more detail.
        EXPECT_TRUE(decisions[0].startsWith(QLatin1String(c.Logged))) << decisions[0].toStdString();

        EXPECT_EQ(installed(QStringLiteral("web")), c.ExecutableAfter);
        if (c.HaveFolder) {
            EXPECT_EQ(installed(QStringLiteral("application.json")),
                      c.ConfigShipped ? shippedConfig : installedConfig);
            EXPECT_EQ(installed(QStringLiteral("notes.db")), QByteArray("the child's own data"));
        }
        if (c.ShipPlatform) {
            // Whenever a platform is shipped, the folder ends up marked complete, whether the
            // child was kept, only marked, or replaced.
            EXPECT_TRUE(IsMarkedComplete(application));
            // What runs is recorded: the shipped copy as such; a kept child, or one completed with
            // its own files kept, keeps its record.
            const std::optional<ChildOrigin> record = ReadChildOrigin(application);
            // The shipped executable together with the shipped configuration means the shipped
            // copy now runs. The record must then describe it by its digest and its top-level
            // items.
            if (c.ExecutableAfter == QByteArray("shipped") && c.ConfigShipped) {
                ASSERT_TRUE(record);
                EXPECT_EQ(record->From, ChildOrigin::Source::Shipped);
                EXPECT_EQ(record->Digest, ReadShippedContent(shippedFolder).Digest);
                EXPECT_EQ(record->Items,
                          (QStringList{QStringLiteral("application.json"), QStringLiteral("web")}));
            } else if (c.ExecutableAfter == QByteArray("shipped") ||
                       c.ExecutableAfter == QByteArray("mine")) {
                EXPECT_EQ(record.has_value(), recordBefore.has_value());
                if (record && recordBefore) {
                    EXPECT_EQ(record->Digest, recordBefore->Digest);
                }
            }
        }
        // Built beside the folder and swapped in: nothing is left next to it.
        EXPECT_FALSE(QFileInfo::exists(StagingFolderOf(application)));
        EXPECT_FALSE(QFileInfo::exists(RetiredFolderOf(application)));
    }
}

// Two builds of one application share its data folder: the developer's own build, then the
// installed package, both with a child of version 1 whose pages differ.
TEST_F(InstallTest, EachBuildRunsItsOwnShippedChildAndTheChildsOwnFilesStay) {
    const QString build = env.Path(QStringLiteral("build-resources"));
    const QString package = env.Path(QStringLiteral("package-resources"));
    // WriteFile takes paths relative to the environment root, hence the relative path from the
    // root to each resources folder.
    const auto shipTo = [&](const QString& root, const QString& relative, const QByteArray& content) {
        env.WriteFile(QDir(env.Root()).relativeFilePath(root) + QStringLiteral("/compiled/linux/") + relative,
                      content);
    };
    for (const QString& root : {build, package}) {
        shipTo(root, QStringLiteral("web"), "binary");
        shipTo(root, QStringLiteral("application.json"), "{\"version\": 1}");
    }
    // Only the build ships www/old.js, www/extra and www/gone, and the package ships another
    // index.html. The two copies share version 1 but have different digests.
    shipTo(build, QStringLiteral("www/index.html"), "the template's page");
    shipTo(build, QStringLiteral("www/old.js"), "only the template has it");
    shipTo(build, QStringLiteral("www/extra/a.js"), "a folder only the template has");
    shipTo(build, QStringLiteral("www/gone/b.js"), "another one");
    shipTo(package, QStringLiteral("www/index.html"), "the application's page");
    const auto installFrom = [&](const QString& root) {
        return InstallShippedChild(root, application, QStringLiteral("web"), QStringLiteral("linux"));
    };

    ASSERT_TRUE(installFrom(build));
    EXPECT_EQ(installed(QStringLiteral("www/index.html")), QByteArray("the template's page"));
    // The child writes files of its own, one of them into a folder the shipped copy brought.
    env.WriteFile(QStringLiteral("data/application/notes.db"), "the child's own data");
    env.WriteFile(QStringLiteral("data/application/www/extra/cache.json"), "the child's cache");

    LogLines::Lines().clear();
    {
        LogLines log;
        // Same version, another digest: the package's copy replaces the build's, and the
        // configuration must be read again.
        EXPECT_TRUE(installFrom(package));
    }
    EXPECT_EQ(installed(QStringLiteral("www/index.html")), QByteArray("the application's page"));
    EXPECT_EQ(installed(QStringLiteral("notes.db")), QByteArray("the child's own data"));
    EXPECT_EQ(installed(QStringLiteral("www/extra/cache.json")), QByteArray("the child's cache"));
    // What only the template's copy brought is gone; a folder of it stays while the child's own
    // file is in it.
    EXPECT_FALSE(QFileInfo::exists(application + QStringLiteral("/www/old.js")));
    EXPECT_FALSE(QFileInfo::exists(application + QStringLiteral("/www/extra/a.js")));
    EXPECT_FALSE(QFileInfo::exists(application + QStringLiteral("/www/gone")));
    EXPECT_EQ(decisionLines(LogLines::Lines()),
              QStringList{QStringLiteral("Shipped child installed: version 1; its content differs from the "
                                         "shipped copy installed before (version 1)")});

    // The package's next start finds its own copy.
    LogLines::Lines().clear();
    {
        LogLines log;
        // The record now holds the package's digest, so nothing is copied and no reload is needed.
        EXPECT_FALSE(installFrom(package));
    }
    EXPECT_EQ(decisionLines(LogLines::Lines()),
              QStringList{
                  QStringLiteral("Installed child kept: version 1 from a shipped copy, which is unchanged")});

    // An update brings version 3; neither build's older copy replaces it.
    InstallStaged(
        application,
        [](const std::filesystem::path& staging) {
            // The staging folder starts with the installed child's files; its configuration is
            // replaced by one of version 3.
            QFile config(QString::fromStdString((staging / "application.json").native()));
            std::filesystem::remove(staging / "application.json");
            ASSERT_TRUE(config.open(QIODevice::WriteOnly));
            config.write("{\"version\": 3}");
        },
        {}, ChildOrigin::Update(3));
    // In both orders, neither build's version 1 replaces an update of version 3.
    for (const QString& root : {package, build}) {
        LogLines::Lines().clear();
        LogLines log;
        EXPECT_FALSE(installFrom(root));
        EXPECT_EQ(decisionLines(LogLines::Lines()),
                  QStringList{QStringLiteral("Installed child kept: version 3 from an update, newer than the "
                                             "shipped 1")});
    }
    EXPECT_EQ(installed(QStringLiteral("application.json")), QByteArray("{\"version\": 3}"));
}

// A start that finds the shipped copy as it was recorded (its change stamps) does not read it
// again; a write to it is seen however it is made to look, and a record without stamps gets them.
TEST_F(InstallTest, AnUnchangedShippedCopyIsKnownByItsStampsAndEveryWriteIsSeen) {
    ship(QStringLiteral("web"), "binary");
    ship(QStringLiteral("application.json"), "{\"version\": 1}");
    ship(QStringLiteral("www/index.html"), "page one");
    const QString folder = resources + QStringLiteral("/compiled/linux");
    ASSERT_TRUE(install());
    std::optional<ChildOrigin> record = ReadChildOrigin(application);
    ASSERT_TRUE(record);
    // The first install records the shipped folder's stamps alongside its digest.
    EXPECT_EQ(record->Stamps, ShippedStamps(folder));
    const ShippedContent content = ReadShippedContent(folder);
    EXPECT_EQ(record->Digest, content.Digest);

    // Stamps that match: the record's digest is taken as the copy's, without reading it (a record
    // whose digest is not the copy's would otherwise have it replaced).
    WriteChildOrigin(application.toStdString(),
                     ChildOrigin::Shipped(1, QByteArray(64, 'b'), record->Items, record->Stamps));
    // False although the recorded digest is wrong: with matching stamps the content is never read
    // and compared.
    EXPECT_FALSE(install());

    // A record without stamps: the copy is read, found the same, and the stamps recorded.
    WriteChildOrigin(application.toStdString(), ChildOrigin::Shipped(1, content.Digest, content.Items));
    EXPECT_FALSE(install());
    // The stamps taken during that read are written back into the record.
    record = ReadChildOrigin(application);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Stamps, ShippedStamps(folder));

    // Other bytes of the same length under the old modification time: replaced all the same.
    const QByteArray page = (folder + QStringLiteral("/www/index.html")).toLocal8Bit();
    struct stat before {};
    ASSERT_EQ(::stat(page.constData(), &before), 0);
    ship(QStringLiteral("www/index.html"), "page two");
    // Puts back both times of the page. It then differs from the recorded copy only in its bytes:
    // "page one" and "page two" are both 8 long.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, page.constData(), times, 0), 0);
    // True: the change is still seen, and the new page is copied in.
    EXPECT_TRUE(install());
    EXPECT_EQ(installed(QStringLiteral("www/index.html")), QByteArray("page two"));
}

TEST_F(InstallTest, TheDigestFollowsTheShippedContentNotWhereItLiesNorWhen) {
    ship(QStringLiteral("web"), "binary");
    ship(QStringLiteral("www/index.html"), "page");
    ship(QStringLiteral("www/b.css"), "style");
    QFile::link(QStringLiteral("www/index.html"), resources + QStringLiteral("/compiled/linux/start"));
    const QString folder = resources + QStringLiteral("/compiled/linux");
    const ShippedContent first = ReadShippedContent(folder);
    EXPECT_EQ(first.Digest.size(), 64);
    // Items are relative paths, folders and links included, listed here in sorted order: start,
    // web, www, then www's files.
    EXPECT_EQ(first.Items, (QStringList{QStringLiteral("start"), QStringLiteral("web"), QStringLiteral("www"),
                                        QStringLiteral("www/b.css"), QStringLiteral("www/index.html")}));

    // The same content elsewhere, copied later: the same digest.
    const QString copy = env.Path(QStringLiteral("copy"));
    // copy_symlinks keeps start a link instead of copying the page it points to.
    std::filesystem::copy(folder.toStdString(), copy.toStdString(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks);
    EXPECT_EQ(ReadShippedContent(copy).Digest, first.Digest);

    // Every change of content counts, each undone before the next.
    const QString index = folder + QStringLiteral("/www/index.html");
    // Each change takes undo=false to make it and undo=true to revert it. The digest must differ
    // after the first call and equal the plain one after the second.
    const std::pair<const char*, std::function<void(bool undo)>> changes[] = {
        {"a byte",
         [&](bool undo) {
             env.WriteFile(QStringLiteral("resources/compiled/linux/www/index.html"), undo ? "page" : "pagE");
         }},
        {"a file's name",
         [&](bool undo) {
             QFile::rename(
                 undo ? folder + QStringLiteral("/www/c.css") : folder + QStringLiteral("/www/b.css"),
                 undo ? folder + QStringLiteral("/www/b.css") : folder + QStringLiteral("/www/c.css"));
         }},
        {"the executable bit",
         [&](bool undo) {
             QFile::setPermissions(index, undo ? QFile::ReadOwner | QFile::WriteOwner
                                               : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
         }},
        {"a link's target",
         [&](bool undo) {
             QFile::remove(folder + QStringLiteral("/start"));
             QFile::link(undo ? QStringLiteral("www/index.html") : QStringLiteral("www/b.css"),
                         folder + QStringLiteral("/start"));
         }},
        {"an empty folder",
         [&](bool undo) {
             // An empty folder holds no bytes, yet it must still change the digest.
             undo ? QDir(folder).rmdir(QStringLiteral("empty")) : QDir(folder).mkdir(QStringLiteral("empty"));
         }},
        {"a file's content moved to another file",
         [&](bool undo) {
             // The total bytes stay the same, 4 + 5 = 9 before and 9 + 0 after, so the digest must
             // tell which file holds which bytes.
             env.WriteFile(QStringLiteral("resources/compiled/linux/www/index.html"),
                           undo ? "page" : "pagestyle");
             env.WriteFile(QStringLiteral("resources/compiled/linux/www/b.css"), undo ? "style" : "");
         }},
    };
    // The execute bit is cleared first, so the plain digest is taken with the same permissions
    // that the undo restores.
    QFile::setPermissions(index, QFile::ReadOwner | QFile::WriteOwner);
    const QByteArray plain = ReadShippedContent(folder).Digest;
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        change(false);
        EXPECT_NE(ReadShippedContent(folder).Digest, plain);
        change(true);
        EXPECT_EQ(ReadShippedContent(folder).Digest, plain);
    }
}

TEST_F(InstallTest, ARecordThatNamesAnythingOutsideTheFolderIsNoRecord) {
    // An executable is in place, so the folder holds an installed child whose record is being
    // read.
    env.WriteFile(QStringLiteral("data/application/web"), "mine");
    // Only the first record is well formed; each other one breaks a single rule and must read as
    // no record.
    const std::pair<const char*, QByteArray> records[] = {
        {"the record's form",
         R"({"from": "shipped", "version": 1, "digest": "%1", "items": ["web", "www/a.js"]})"},
        {"not JSON", "{\"from\": "},
        {"an unknown source", R"({"from": "elsewhere", "version": 1})"},
        {"a version as text", R"({"from": "update", "version": "1"})"},
        {"a digest that is not one", R"({"from": "shipped", "version": 1, "digest": "xyz", "items": []})"},
        {"an item above the folder",
         R"({"from": "shipped", "version": 1, "digest": "%1", "items": ["../outside"]})"},
        {"an item inside by way of ..",
         R"({"from": "shipped", "version": 1, "digest": "%1", "items": ["www/../../x"]})"},
        {"an absolute item",
         R"({"from": "shipped", "version": 1, "digest": "%1", "items": ["/etc/passwd"]})"},
        {"an empty part", R"({"from": "shipped", "version": 1, "digest": "%1", "items": ["www//a"]})"},
        {"an item that is no text", R"({"from": "shipped", "version": 1, "digest": "%1", "items": [7]})"},
    };
    // Each %1 becomes a 64-character digest; the record with xyz keeps its bad digest.
    const QByteArray digest(64, 'c');
    for (const auto& [what, text] : records) {
        SCOPED_TRACE(what);
        env.WriteFile(QStringLiteral("data/application/.tessavinbundle-origin"),
                      QByteArray(text).replace("%1", digest));
        const std::optional<ChildOrigin> origin = ReadChildOrigin(application);
        // A record is found only for the first entry.
        EXPECT_EQ(origin.has_value(), what == records[0].first);
    }
    // A link in the record's place is not followed.
    const QString elsewhere =
        env.WriteFile(QStringLiteral("elsewhere.json"), R"({"from": "update", "version": 1})");
    // The record's file is replaced by a link to a well-formed record outside the folder.
    QFile::remove(OriginRecordOf(application));
    QFile::link(elsewhere, OriginRecordOf(application));
    EXPECT_FALSE(ReadChildOrigin(application));
    // Nor is it written through.
    WriteChildOrigin(application.toStdString(), ChildOrigin::Update(2));
    // The write replaces the link instead of going through it: the outside file keeps version 1
    // while the record now reads version 2.
    EXPECT_EQ(ReadAll(elsewhere), QByteArray(R"({"from": "update", "version": 1})"));
    EXPECT_EQ(ReadChildOrigin(application)->Version, 2);
}

TEST_F(InstallTest, ReplacingRemovesNothingBeyondALinkTheChildPutInPlace) {
    ship(QStringLiteral("web"), "binary");
    ship(QStringLiteral("www/old.js"), "old");
    ASSERT_TRUE(install());
    // The child replaced its "www" with a link to a folder outside; the next shipped copy has no "www".
    const QString outside = env.WriteFile(QStringLiteral("outside/old.js"), "not the child's");
    QDir(application + QStringLiteral("/www")).removeRecursively();
    // www becomes a link to the folder holding outside/old.js, a path the record still names as
    // www/old.js.
    QFile::link(QFileInfo(outside).absolutePath(), application + QStringLiteral("/www"));
    // The next shipped copy has no www and a changed web, so the install replaces the child.
    QDir(resources + QStringLiteral("/compiled/linux/www")).removeRecursively();
    ship(QStringLiteral("web"), "new binary");

    EXPECT_TRUE(install());
    EXPECT_EQ(installed(QStringLiteral("web")), QByteArray("new binary"));
    // The file reached through the link is untouched.
    EXPECT_EQ(ReadAll(outside), QByteArray("not the child's"));
}

TEST_F(InstallTest, AnInstallKeepsTheRecordItIsGivenAndNoOtherOne) {
    env.WriteFile(QStringLiteral("data/application/web"), "binary");
    WriteChildOrigin(application.toStdString(),
                     ChildOrigin::Shipped(1, QByteArray(64, 'a'), {QStringLiteral("web")}));
    // What the new files carry never counts: an archive may hold a record of its own.
    const auto forging = [](const std::filesystem::path& staging) {
        WriteChildOrigin(staging, ChildOrigin::Shipped(9, QByteArray(64, 'f'), {}));
    };
    // The given Update(4) wins over both the earlier shipped record and the record the staged
    // files carry.
    InstallStaged(application, forging, {}, ChildOrigin::Update(4));
    ASSERT_TRUE(ReadChildOrigin(application));
    EXPECT_EQ(ReadChildOrigin(application)->From, ChildOrigin::Source::Update);
    EXPECT_EQ(ReadChildOrigin(application)->Version, 4);
    // An install that says nothing of its origin leaves no record behind.
    InstallStaged(application, forging);
    EXPECT_FALSE(QFileInfo::exists(OriginRecordOf(application)));
    EXPECT_EQ(installed(QStringLiteral("web")), QByteArray("binary"));
}

TEST_F(InstallTest, AShippedChildThatCannotReplaceTheInstalledOneLeavesItAsItWas) {
    // The folder's name leaves no room for the staging folder's suffix within a file name's
    // limit: the replacement fails on its first step, whoever runs the test.
    application = env.Root() + QStringLiteral("/data/") + QString(245, QLatin1Char('a'));
    const QString relative = QStringLiteral("data/") + QString(245, QLatin1Char('a'));
    ship(QStringLiteral("web"), "shipped");
    ship(QStringLiteral("application.json"), "{\"version\": 2}");
    // A marked install of version 1, which the shipped version 2 would otherwise replace.
    env.WriteFile(relative + QStringLiteral("/web"), "mine");
    env.WriteFile(relative + QStringLiteral("/application.json"), "{\"version\": 1}");
    MarkComplete(application);

    LogLines::Lines().clear();
    LogLines log;
    // False, as nothing was replaced: the old executable, configuration and mark all stay as they
    // were.
    EXPECT_FALSE(install());
    EXPECT_EQ(installed(QStringLiteral("web")), QByteArray("mine"));
    EXPECT_EQ(installed(QStringLiteral("application.json")), QByteArray("{\"version\": 1}"));
    EXPECT_TRUE(IsMarkedComplete(application));
    EXPECT_FALSE(
        LogLines::Lines()
            .filter(QStringLiteral("The shipped child version 2 could not replace the installed version "
                                   "1; the installed child is kept"))
            .isEmpty())
        << LogLines::Lines().join(QLatin1Char('\n')).toStdString();
}

TEST_F(InstallTest, ShippedFilesAreNotWritableByOthersAndNothingIsWrittenThroughALink) {
    ship(QStringLiteral("web"), "binary");
    ship(QStringLiteral("www/index.html"), "page");
    QFile::setPermissions(resources + QStringLiteral("/compiled/linux/www/index.html"),
                          QFileDevice::Permissions(0x7777)); // everyone may write
    // An unmarked install of the shipped child whose "www" is a link to a folder outside it.
    env.WriteFile(QStringLiteral("data/application/web"), "binary");
    const QString outside = env.Path(QStringLiteral("outside"));
    // The install is unmarked and its executable matches the shipped one, but its www leads
    // outside the application folder.
    QFile::link(outside, application + QStringLiteral("/www"));

    EXPECT_TRUE(install());
    EXPECT_EQ(installed(QStringLiteral("www/index.html")), QByteArray("page"));
    EXPECT_FALSE(QFileInfo(application + QStringLiteral("/www")).isSymLink());
    EXPECT_TRUE(QDir(outside).isEmpty());
    // The group and other write bits are gone, though the shipped file had them.
    const auto permissions = QFileInfo(application + QStringLiteral("/www/index.html")).permissions();
    EXPECT_FALSE(permissions & (QFileDevice::WriteGroup | QFileDevice::WriteOther));
}

TEST_F(InstallTest, AStoppedCopyChangesNothing) {
    for (int i = 0; i < 10; ++i)
        ship(QStringLiteral("www/page%1.html").arg(i), "page");
    ship(QStringLiteral("web"), "binary");
    // The stop callback is asked during the copy: calls one to four answer false, and the fifth
    // answers true.
    int asked = 0;
    EXPECT_THROW(InstallShippedChild(resources, application, QStringLiteral("web"), QStringLiteral("linux"),
                                     [&] { return ++asked > 4; }),
                 InstallStopped);
    // A stopped first install leaves neither the application folder nor its staging folder.
    EXPECT_FALSE(QFileInfo::exists(application));
    EXPECT_FALSE(QFileInfo::exists(StagingFolderOf(application)));
}

TEST_F(InstallTest, ACopyThatFailsRaisesTheSystemErrorAndLeavesNothingBehind) {
    ship(QStringLiteral("web"), "binary");
    // The data folder is a file: nothing can be created in it.
    QDir(env.Root() + QStringLiteral("/data")).removeRecursively();
    // A file named data stands where the application's parent folder should be.
    env.WriteFile(QStringLiteral("data"), "not a folder");
    try {
        install();
        FAIL() << "no error";
    } catch (const IOError& error) {
        // The error keeps errno ENOTDIR and carries the system's text for it.
        EXPECT_EQ(error.ErrorNumber(), ENOTDIR);
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("Not a directory")))
            << error.what();
    }
}

TEST(Ports, DrawnPortsLieInRangeAndCanBeListenedOn) {
    for (int i = 0; i < 20; ++i) {
        // With a callback that always answers false, a port comes back; one that always answers
        // true gives 0.
        const qint64 port = GeneratePortNumber([] { return false; });
        EXPECT_GE(port, 1024);
        EXPECT_LE(port, 65000);
        // A drawn port may be taken by then, so AddressInUseError also passes; any other listen
        // failure fails the test.
        QTcpServer server;
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, quint16(port)) ||
                    server.serverError() == QAbstractSocket::AddressInUseError);
    }
    EXPECT_EQ(GeneratePortNumber([] { return true; }), 0);
}

TEST(Loopback, OnlyLoopbackHostsCount) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8080", true},
        {"https://127.0.0.53/", true},
        {"http://[::1]:80/", true},
        {"http://localhost:3000", true},
        {"http://LOCALHOST/", true},
        {"https://example.com/", false},
        {"http://127.0.0.1.evil.net/", false},
        {"http://10.0.0.1/", false},
        {"http://[::ffff:8.8.8.8]/", false},
        {"http://0.0.0.0/", false},
    };
    for (const auto& [url, loopback] : cases)
        EXPECT_EQ(IsLoopback(QUrl(QString::fromLatin1(url))), loopback) << url;
}

} // namespace
