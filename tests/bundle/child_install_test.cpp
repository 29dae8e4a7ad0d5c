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
    struct Case {
        const char* Name;
        bool ShipCompiled, ShipPlatform, HaveFolder, HaveExecutable, Marked;
        int InstalledVersion;
        bool Reload;             // the configuration is to be read again
        QByteArray ExecutableAfter; // empty: none in place afterwards
        QByteArray ConfigAfter;
    };
    const Case cases[] = {
        {"a whole install is left alone", true, true, true, true, true, 1, false, "mine", "{\"version\": 1}"},
        {"an install of the shipped child that never finished is repaired", true, true, true, true, false, 1,
         true, "shipped", "{\"version\": 2}"},
        {"an unmarked child that is not the shipped one is only marked", true, true, true, true, false, 1, false,
         "mine", "{\"version\": 1}"},
        {"an unmarked child newer than the shipped one came from an update: only marked", true, true, true,
         true, false, 3, false, "mine", "{\"version\": 3}"},
        {"a whole folder without executable is completed, its files kept", true, true, true, false, true, 1,
         true, "shipped", "{\"version\": 1}"},
        {"an unmarked folder without executable gets the shipped child", true, true, true, false, false, 1,
         true, "shipped", "{\"version\": 2}"},
        {"no compiled folder: nothing happens", false, false, false, false, false, 0, false, "", ""},
        {"compiled without this platform: reload only", true, false, false, false, false, 0, true, "", ""},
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
            ship(QStringLiteral("application.json"), "{\"version\": 2}");
        }
        if (c.HaveFolder) {
            env.WriteFile(QStringLiteral("data/application/application.json"),
                          QStringLiteral("{\"version\": %1}").arg(c.InstalledVersion).toUtf8());
            env.WriteFile(QStringLiteral("data/application/notes.db"), "the child's own data");
            // The shipped child's executable, as an interrupted copy left it, or one of its own.
            if (c.HaveExecutable)
                env.WriteFile(QStringLiteral("data/application/web"),
                              c.ExecutableAfter == "shipped" ? "shipped" : "mine");
            if (c.Marked)
                MarkComplete(application);
        }
        EXPECT_EQ(install(), c.Reload);
        EXPECT_EQ(installed(QStringLiteral("web")), c.ExecutableAfter);
        if (!c.ConfigAfter.isEmpty()) {
            EXPECT_EQ(installed(QStringLiteral("application.json")), c.ConfigAfter);
        }
        if (c.HaveFolder) {
            EXPECT_EQ(installed(QStringLiteral("notes.db")), QByteArray("the child's own data"));
            EXPECT_TRUE(IsMarkedComplete(application));
        }
        // Built beside the folder and swapped in: nothing is left next to it.
        EXPECT_FALSE(QFileInfo::exists(StagingFolderOf(application)));
        EXPECT_FALSE(QFileInfo::exists(RetiredFolderOf(application)));
    }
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
