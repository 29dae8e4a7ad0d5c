/*
 * Kills a separate installer process at chosen points and checks that RecoverInterruptedInstall
 * then leaves either the whole old child or the whole new one. The installer is started with
 * QProcess. It prints "paused" when it reaches the named entry or step, and the test kills it at
 * that moment. The first test builds a 40-page update archive with libzip. The second test
 * interrupts a first install from shipped resources, then installs again and compares the result
 * with the shipped tree.
 */
#include <gtest/gtest.h>

#include <QProcess>

#include <zip.h>

#include "bundle/child_install.h"
#include "support/temp_environment.h"
#include "update/archive.h"
#include "update_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

constexpr int Pages = 40;

// For example, pageName(7) gives "www/page07.html": two digits with zero padding.
QString pageName(int i) {
    return QStringLiteral("www/page%1.html").arg(i, 2, 10, QLatin1Char('0'));
}

// An archive replacing every page and the configuration of the old child.
void writeArchive(const QString& path) {
    int error = 0;
    zip_t* archive = zip_open(path.toLocal8Bit().constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    // zip_source_buffer with freep 0 reads the buffer only when the archive is written at
    // zip_close, so every string must live until then. The reserve for exactly Pages + 1 strings
    // stops reallocation from moving short strings' data.
    std::vector<std::string> contents;
    contents.reserve(Pages + 1);
    const auto add = [&](const QString& name, std::string content) {
        contents.push_back(std::move(content));
        zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
        ASSERT_GE(zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_OVERWRITE), 0);
    };
    add(QStringLiteral("application.json"), R"({"version": 2})");
    for (int i = 0; i < Pages; ++i)
        add(pageName(i), "new page " + std::to_string(i) + std::string(20000, 'n'));
    ASSERT_EQ(zip_close(archive), 0);
}

TEST(InterruptedInstall, TheNextStartFindsTheOldChildOrTheNewOneNeverAMix) {
    struct Case {
        const char* pauseAt;
        bool expectNew;
    };
    const std::vector<Case> cases = {
        {"application.json", false}, // the first entry
        {"www/page20.html", false},  // midway
        {"staged", false},           // everything unpacked, not yet swapped
        {"swapped", true},           // swapped, the old child not yet removed
    };
    for (const Case& c : cases) {
        TempEnvironment env;
        const QString app = env.Path(QStringLiteral("data/application"));
        env.WriteFile(QStringLiteral("data/application/application.json"), R"({"version": 1})");
        for (int i = 0; i < Pages; ++i)
            env.WriteFile(QStringLiteral("data/application/") + pageName(i), "old page");
        env.WriteFile(QStringLiteral("data/application/notes.db"), "the child's own data");
        const QString archive = env.Path(QStringLiteral("payload.zip"));
        writeArchive(archive);
        // The old child's state, compared against after recovery in the cases that expect the old
        // child.
        const auto old = Snapshot(app);

        QProcess installer;
        installer.start(QStringLiteral(INSTALLER_EXECUTABLE), {archive, app, QString::fromLatin1(c.pauseAt)});
        // Waits for the "paused" line, so the kill happens at the chosen step rather than at some
        // random point.
        ASSERT_TRUE(installer.waitForReadyRead(20000)) << c.pauseAt;
        ASSERT_EQ(installer.readLine().trimmed(), QByteArray("paused")) << c.pauseAt;
        // On Unix, QProcess::kill sends SIGKILL, so the installer runs no cleanup of its own.
        installer.kill();
        ASSERT_TRUE(installer.waitForFinished(10000));

        // The next start.
        RecoverInterruptedInstall(app);
        EXPECT_FALSE(QFileInfo::exists(StagingFolderOf(app))) << c.pauseAt;
        EXPECT_FALSE(QFileInfo::exists(RetiredFolderOf(app))) << c.pauseAt;
        // Before the swap, recovery must restore the old child exactly, notes.db included.
        if (!c.expectNew) {
            EXPECT_EQ(Snapshot(app), old) << c.pauseAt;
            continue;
        }
        EXPECT_EQ(ReadAll(app + QStringLiteral("/application.json")), QByteArray(R"({"version": 2})"));
        for (int i = 0; i < Pages; ++i)
            EXPECT_TRUE(ReadAll(app + QLatin1Char('/') + pageName(i)).startsWith("new page")) << i;
        // The child's own file, absent from the archive, must survive the swap.
        EXPECT_EQ(ReadAll(app + QStringLiteral("/notes.db")), QByteArray("the child's own data"));
    }
}

} // namespace

namespace {

TEST(InterruptedInstall, AFirstInstallKilledMidwayIsWholeAtTheNextStart) {
    TempEnvironment env;
    const QString resources = env.Path(QStringLiteral("resources"));
    const QString shipped = QStringLiteral("resources/compiled/linux/");
    env.WriteFile(shipped + QStringLiteral("web"), "the child");
    env.WriteFile(shipped + QStringLiteral("application.json"), R"({"version": 1})");
    for (int i = 0; i < Pages; ++i)
        env.WriteFile(shipped + pageName(i), "page");
    // The update steps that run first leave an empty application folder.
    const QString app = env.Path(QStringLiteral("data/application"));
    // The shipped tree as the installed child should look once the install completes.
    const auto expected = Snapshot(resources + QStringLiteral("/compiled/linux"));

    // Killed with the executable already copied and most pages not yet.
    QProcess installer;
    installer.start(QStringLiteral(INSTALLER_EXECUTABLE),
                    {QStringLiteral("--shipped"), resources, app, QString::number(Pages / 2)});
    ASSERT_TRUE(installer.waitForReadyRead(20000));
    ASSERT_EQ(installer.readLine().trimmed(), QByteArray("paused"));
    installer.kill();
    ASSERT_TRUE(installer.waitForFinished(10000));
    EXPECT_TRUE(QDir(app).isEmpty()) << "a half-installed child would count as installed";

    // The next start.
    RecoverInterruptedInstall(app);
    EXPECT_TRUE(InstallShippedChild(resources, app, QStringLiteral("web"), QStringLiteral("linux")));
    auto installed = Snapshot(app);
    // The two marker files are not in the shipped tree, so they are removed before comparing. Each
    // erase returning 1 proves the marker was present.
    EXPECT_EQ(installed.erase(".tessavinbundle-complete"), 1u);
    // The record of where it came from: the shipped copy.
    EXPECT_EQ(installed.erase(".tessavinbundle-origin"), 1u);
    EXPECT_EQ(installed, expected);
    EXPECT_FALSE(QFileInfo::exists(StagingFolderOf(app)));
}

} // namespace
