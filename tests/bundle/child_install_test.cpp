// Installing the shipped child, choosing ports and telling loopback addresses apart.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>

#include "bundle/child_install.h"
#include "core/errors.h"
#include "support/temp_environment.h"
#include "update/staged_install.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        resources = env.Path(QStringLiteral("resources"));
        application = env.Root() + QStringLiteral("/data/application");
        QDir().mkpath(env.Root() + QStringLiteral("/data"));
    }
    void ship(const QString& relative, const QByteArray& content) {
        env.WriteFile(QStringLiteral("resources/compiled/linux/") + relative, content);
    }
    bool install() {
        return InstallShippedChild(resources, application, QStringLiteral("web"), QStringLiteral("linux"));
    }
    QByteArray installed(const QString& relative) const {
        return ReadAll(application + QLatin1Char('/') + relative);
    }

    TempEnvironment env;
    QString resources;
    QString application;
};

TEST_F(InstallTest, FirstInstallCopiesTheWholeFolderWithPermissions) {
    ship(QStringLiteral("web"), "binary");
    QFile::setPermissions(resources + QStringLiteral("/compiled/linux/web"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ship(QStringLiteral("application.json"), "{\"version\": 3}");
    ship(QStringLiteral("www/css/site.css"), "body{}");
    QFile::link(QStringLiteral("www/css/site.css"), resources + QStringLiteral("/compiled/linux/style-link"));

    EXPECT_TRUE(install());
    EXPECT_EQ(installed(QStringLiteral("web")), QByteArray("binary"));
    EXPECT_TRUE(QFileInfo(application + QStringLiteral("/web")).isExecutable());
    EXPECT_EQ(installed(QStringLiteral("www/css/site.css")), QByteArray("body{}"));
    // Links stay links rather than pulling in whatever they point to.
    EXPECT_TRUE(QFileInfo(application + QStringLiteral("/style-link")).isSymLink());
    EXPECT_EQ(QDir(env.Root() + QStringLiteral("/data")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("application")});
}

TEST_F(InstallTest, WhatIsCopiedDependsOnTheInstalledChildAndTheResources) {
    // The shipped child is version 2; an installed configuration is told apart from the shipped
    // one by its "installed" member.
    const QByteArray shippedConfig = "{\"version\": 2}";
    struct Case {
        const char* Name;
        bool ShipCompiled, ShipPlatform, HaveFolder;
        // The installed executable: the shipped one as an interrupted copy left it, one of its own,
        // or none.
        const char* ExecutableBefore;
        bool Marked;
        int InstalledVersion;
        bool Reload;             // the configuration is to be read again
        QByteArray ExecutableAfter; // empty: none in place afterwards
        bool ConfigShipped;         // the shipped configuration replaced the installed one
    };
    const Case cases[] = {
        {"a whole install of the shipped version is left alone", true, true, true, "mine", true, 2, false,
         "mine", false},
        {"a whole install older than the shipped child is replaced, its own files kept", true, true, true,
         "mine", true, 1, true, "shipped", true},
        {"a whole install newer than the shipped child is kept", true, true, true, "mine", true, 3, false,
         "mine", false},
        {"an install of the shipped child that never finished is repaired", true, true, true, "shipped",
         false, 2, true, "shipped", true},
        {"an unmarked child that is not the shipped one is only marked", true, true, true, "mine", false, 2,
         false, "mine", false},
        {"an unmarked child newer than the shipped one came from an update: only marked", true, true, true,
         "mine", false, 3, false, "mine", false},
        {"an unmarked child older than the shipped one is replaced", true, true, true, "mine", false, 1, true,
         "shipped", true},
        {"a whole folder without executable is completed, its files kept", true, true, true, "", true, 2,
         true, "shipped", false},
        {"a whole folder without executable older than the shipped child takes the shipped files", true, true,
         true, "", true, 1, true, "shipped", true},
        {"an unmarked folder without executable gets the shipped child", true, true, true, "", false, 2, true,
         "shipped", true},
        {"no compiled folder: nothing happens", false, false, false, "", false, 0, false, "", false},
        {"compiled without this platform: reload only", true, false, false, "", false, 0, true, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QDir(resources).removeRecursively();
        QDir(application).removeRecursively();
        QDir().mkpath(resources);
        if (c.ShipCompiled)
            QDir().mkpath(resources + QStringLiteral("/compiled"));
        if (c.ShipPlatform) {
            ship(QStringLiteral("web"), "shipped");
            ship(QStringLiteral("application.json"), shippedConfig);
        }
        const QByteArray installedConfig =
            QStringLiteral("{\"version\": %1, \"installed\": true}").arg(c.InstalledVersion).toUtf8();
        if (c.HaveFolder) {
            env.WriteFile(QStringLiteral("data/application/application.json"), installedConfig);
            env.WriteFile(QStringLiteral("data/application/notes.db"), "the child's own data");
            if (*c.ExecutableBefore)
                env.WriteFile(QStringLiteral("data/application/web"), c.ExecutableBefore);
            if (c.Marked)
                MarkComplete(application);
        }
        EXPECT_EQ(install(), c.Reload);
        EXPECT_EQ(installed(QStringLiteral("web")), c.ExecutableAfter);
        if (c.HaveFolder) {
            EXPECT_EQ(installed(QStringLiteral("application.json")),
                      c.ConfigShipped ? shippedConfig : installedConfig);
            EXPECT_EQ(installed(QStringLiteral("notes.db")), QByteArray("the child's own data"));
            EXPECT_TRUE(IsMarkedComplete(application));
        }
        // Built beside the folder and swapped in: nothing is left next to it.
        EXPECT_FALSE(QFileInfo::exists(StagingFolderOf(application)));
        EXPECT_FALSE(QFileInfo::exists(RetiredFolderOf(application)));
    }
}

// Collects what is logged while it lives.
class LogLines {
public:
    LogLines() { mPrevious = qInstallMessageHandler(&LogLines::handle); }
    ~LogLines() { qInstallMessageHandler(mPrevious); }
    static QStringList& Lines() {
        static QStringList lines;
        return lines;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) { Lines() << message; }
    QtMessageHandler mPrevious = nullptr;
};

TEST_F(InstallTest, AShippedChildThatCannotReplaceTheInstalledOneLeavesItAsItWas) {
    // The folder's name leaves no room for the staging folder's suffix within a file name's
    // limit: the replacement fails on its first step, whoever runs the test.
    application = env.Root() + QStringLiteral("/data/") + QString(245, QLatin1Char('a'));
    const QString relative = QStringLiteral("data/") + QString(245, QLatin1Char('a'));
    ship(QStringLiteral("web"), "shipped");
    ship(QStringLiteral("application.json"), "{\"version\": 2}");
    env.WriteFile(relative + QStringLiteral("/web"), "mine");
    env.WriteFile(relative + QStringLiteral("/application.json"), "{\"version\": 1}");
    MarkComplete(application);

    LogLines::Lines().clear();
    LogLines log;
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
    QFile::link(outside, application + QStringLiteral("/www"));

    EXPECT_TRUE(install());
    EXPECT_EQ(installed(QStringLiteral("www/index.html")), QByteArray("page"));
    EXPECT_FALSE(QFileInfo(application + QStringLiteral("/www")).isSymLink());
    EXPECT_TRUE(QDir(outside).isEmpty());
    const auto permissions = QFileInfo(application + QStringLiteral("/www/index.html")).permissions();
    EXPECT_FALSE(permissions & (QFileDevice::WriteGroup | QFileDevice::WriteOther));
}

TEST_F(InstallTest, AStoppedCopyChangesNothing) {
    for (int i = 0; i < 10; ++i)
        ship(QStringLiteral("www/page%1.html").arg(i), "page");
    ship(QStringLiteral("web"), "binary");
    int asked = 0;
    EXPECT_THROW(InstallShippedChild(resources, application, QStringLiteral("web"), QStringLiteral("linux"),
                                     [&] { return ++asked > 4; }),
                 InstallStopped);
    EXPECT_FALSE(QFileInfo::exists(application));
    EXPECT_FALSE(QFileInfo::exists(StagingFolderOf(application)));
}

TEST_F(InstallTest, ACopyThatFailsRaisesTheSystemErrorAndLeavesNothingBehind) {
    ship(QStringLiteral("web"), "binary");
    // The data folder is a file: nothing can be created in it.
    QDir(env.Root() + QStringLiteral("/data")).removeRecursively();
    env.WriteFile(QStringLiteral("data"), "not a folder");
    try {
        install();
        FAIL() << "no error";
    } catch (const IOError& error) {
        EXPECT_EQ(error.ErrorNumber(), ENOTDIR);
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("Not a directory")))
            << error.what();
    }
}

TEST(Ports, DrawnPortsLieInRangeAndCanBeListenedOn) {
    for (int i = 0; i < 20; ++i) {
        const qint64 port = GeneratePortNumber([] { return false; });
        EXPECT_GE(port, 1024);
        EXPECT_LE(port, 65000);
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
