// The demo page's "Export" in a real bundle window on the demo child: the blob the page makes is
// saved where the save dialog says, or straight into Downloads when the application saves without
// asking, and the window's strip says where it went. The page makes the window forget the user's
// answers about its devices.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QWebEnginePage>

#include "../bundle/view_test_support.h"
#include "bundle/download_strip.h"
#include "bundle/page_downloads.h"
#include "demo_window.h"
#include "files/file_dialog.h"
#include "page_support.h"
#include "settings/settings_store.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

class DemoPagePartsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApplication::Instance()->ShownErrors.clear();
        downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        ASSERT_TRUE(downloads.startsWith(env.Root()));
    }
    void TearDown() override {
        view.reset();
        EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
    }

    void open(RecordingView::Configure more = {}) {
        view = OpenDemoWindow(std::move(more));
        ASSERT_TRUE(DemoPageShown(*view));
        page = view->Viewer()->page();
        PageValue(page, QStringLiteral("TessavinBundleDemo.introduced"));
    }

    // Types text into the page's text box and presses its Export button.
    void exportText(const QString& text) {
        PageValue(page, QStringLiteral("(document.getElementById('fileText').value = %1,"
                                       " document.getElementById('exportDownload').click(), true)")
                            .arg(ScriptText(text)));
    }

    TempEnvironment env;
    QString downloads;
    std::unique_ptr<RecordingView> view;
    QWebEnginePage* page = nullptr;
};

TEST_F(DemoPagePartsTest, TheExportButtonsFileIsSavedWhereTheDialogSays) {
    QList<FileDialog> asked;
    const QString chosen = QDir(downloads).filePath(QStringLiteral("kept export.txt"));
    FileDialog::PresenterOverride presenter([&](const FileDialog& dialog) {
        asked << dialog;
        return QStringList{chosen};
    });
    open();
    exportText(QStringLiteral("exported by the demo \u00e9"));
    ASSERT_TRUE(
        WaitFor([&] { return ReadAll(chosen) == QStringLiteral("exported by the demo \u00e9").toUtf8(); }));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].SuggestedFilename, QStringLiteral("tessavinbundle-export.txt"));
    EXPECT_EQ(asked[0].InitialFolder, downloads);
    EXPECT_TRUE(WaitFor([&] {
        return QDir(downloads).entryList(QDir::Files | QDir::Hidden) ==
               QStringList{QStringLiteral("kept export.txt")};
    }));
}

TEST_F(DemoPagePartsTest, AnApplicationThatSavesWithoutAskingNumbersTheSecondExport) {
    FileDialog::PresenterOverride presenter([&](const FileDialog&) {
        ADD_FAILURE() << "a dialog was shown";
        return QStringList();
    });
    open([](RecordingView& v) { v.Project().SaveDownloadsWithoutAsking = true; });
    const QString first = QDir(downloads).filePath(QStringLiteral("tessavinbundle-export.txt"));
    const QString second = QDir(downloads).filePath(QStringLiteral("tessavinbundle-export (1).txt"));
    exportText(QStringLiteral("first"));
    ASSERT_TRUE(WaitFor([&] { return ReadAll(first) == "first"; }));
    exportText(QStringLiteral("second"));
    ASSERT_TRUE(WaitFor([&] { return ReadAll(second) == "second"; }));
    EXPECT_EQ(ReadAll(first), "first");
    // The window's strip tells where the last one went.
    const auto* strip = view->findChild<DownloadStrip*>();
    ASSERT_NE(strip, nullptr);
    EXPECT_TRUE(WaitFor([&] {
        const auto labels = strip->findChildren<QLabel*>();
        return strip->isVisible() && std::any_of(labels.cbegin(), labels.cend(), [](const QLabel* label) {
                   return label->text().contains(QStringLiteral("tessavinbundle-export (1).txt"));
               });
    }));
}

TEST_F(DemoPagePartsTest, ThePageMakesTheWindowForgetTheUsersAnswersAboutItsDevices) {
    open();
    // What the window's question kept, in the window's own database.
    SettingsStore store([](const QString&) {});
    ASSERT_TRUE(store.Connect(env.DataHome(), DemoBundleIdentifier));
    store.SetHostSetting(QStringLiteral("mediaPermission.camera"), QStringLiteral("allowed"));
    store.SetHostSetting(QStringLiteral("mediaPermission.microphone"), QStringLiteral("refused"));
    EXPECT_EQ(PageValue(page, QStringLiteral("TessavinBundleDemo.call('internal_mediaPermissionReset')")),
              Json::parse(R"({"result": true})"));
    EXPECT_EQ(store.HostSetting(QStringLiteral("mediaPermission.camera")), std::nullopt);
    EXPECT_EQ(store.HostSetting(QStringLiteral("mediaPermission.microphone")), std::nullopt);
}

} // namespace
