// Installing the shipped child, choosing ports and telling loopback addresses apart.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>

#include "bundle/child_process.h"
#include "core/errors.h"
#include "support/temp_environment.h"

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

TEST_F(InstallTest, WhatIsCopiedDependsOnTheExecutableAndTheResources) {
    struct Case {
        const char* Name;
        bool ShipCompiled, ShipPlatform, HaveFolder, HaveExecutable;
        bool Reload;          // the configuration is to be read again
        bool ExecutableAfter; // the executable is in place afterwards
        QByteArray ConfigAfter;
    };
    const Case cases[] = {
        {"installed executable is left alone", true, true, true, true, false, true, "{\"version\": 1}"},
        {"folder without executable is completed, its files kept", true, true, true, false, true, true,
         "{\"version\": 1}"},
        {"no compiled folder: nothing happens", false, false, false, false, false, false, ""},
        {"compiled without this platform: reload only", true, false, false, false, true, false, ""},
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
            env.WriteFile(QStringLiteral("data/application/application.json"), "{\"version\": 1}");
            if (c.HaveExecutable)
                env.WriteFile(QStringLiteral("data/application/web"), "mine");
        }
        EXPECT_EQ(install(), c.Reload);
        EXPECT_EQ(QFileInfo::exists(application + QStringLiteral("/web")), c.ExecutableAfter);
        if (c.HaveExecutable)
            EXPECT_EQ(installed(QStringLiteral("web")), QByteArray("mine"));
        else if (c.ExecutableAfter)
            EXPECT_EQ(installed(QStringLiteral("web")), QByteArray("shipped"));
        if (!c.ConfigAfter.isEmpty())
            EXPECT_EQ(installed(QStringLiteral("application.json")), c.ConfigAfter);
    }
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
