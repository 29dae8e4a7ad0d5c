// The demo child's own page and its client (TessavinBundleDemo.call) against the real host:
// answers come back through the child in plain and in secure mode, and the demo window asks
// before closing once the page has marked unsaved changes.
#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <QWebEnginePage>

#include "../bundle/view_test_support.h"
#include "demo_window.h"
#include "files/file_dialog.h"
#include "page_support.h"
#include "shell/window_main.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

class DemoPageTest : public ::testing::TestWithParam<bool> {
protected:
    // Clearing the shown errors here means the check at the end of the test counts only errors
    // raised while this test's window was open.
    void SetUp() override { TestApplication::Instance()->ShownErrors.clear(); }
    // Each parameter run builds its own fixture, so every run gets a fresh TempEnvironment before
    // its window opens.
    TempEnvironment env;
};

TEST_P(DemoPageTest, TheClientGetsEveryAnswerThroughTheChild) {
    const bool secure = GetParam();
    // The configure callback sets Secure on the project before the window loads, so the single
    // parameter switches between plain and secure mode.
    const auto window = OpenDemoWindow([secure](RecordingView& v) { v.Project().Secure = secure; });
    RecordingView& view = *window;
    ASSERT_TRUE(DemoPageShown(view));
    QWebEnginePage* page = view.Viewer()->page();
    // In secure mode the page is served from an https: base URL; in plain mode it is not.
    EXPECT_EQ(view.BaseURL().startsWith(QStringLiteral("https:")), secure);

    PageValue(page, QStringLiteral("TessavinBundleDemo.introduced"));
    const Json system = PageValue(page, QStringLiteral("TessavinBundleDemo.systemData"));
    EXPECT_TRUE(system.contains("system")) << system.dump();

    // The write and the read below go through the child. The read sends 'light' but must get back
    // 'dark', so the stored value is returned, not the value sent with the read.
    PageValue(page, QStringLiteral(
                        "TessavinBundleDemo.call('internal_settingWrite', {name: 'theme', value: 'dark'})"));
    EXPECT_EQ(
        PageValue(page,
                  QStringLiteral(
                      "TessavinBundleDemo.call('internal_settingRead', {name: 'theme', value: 'light'})")),
        Json::parse(R"({"name": "theme", "value": "dark"})"));

    // No real dialog is shown. Only a dialog titled "Keep?" is answered with CancelPressed; any
    // other dialog gets 0.
    MessageDialog::PresenterOverride presenter([](const MessageDialog& dialog) {
        return dialog.Title == QStringLiteral("Keep?") ? int(MessageDialog::CancelPressed) : 0;
    });
    const Json answer = PageValue(page, QStringLiteral("TessavinBundleDemo.call('internal_messageDialog', "
                                                       "{title: 'Keep?', cancelButton: {caption: 'No'}})"));
    // The Cancel answer reaches the page as button 1, together with an id that must be a non-empty
    // string.
    EXPECT_EQ(answer["button"], 1);
    EXPECT_TRUE(answer["id"].is_string() && !answer["id"].get<std::string>().empty()) << answer.dump();

    // The page's windowChanged call with true is what marks the host view as modified.
    PageValue(page, QStringLiteral("TessavinBundleDemo.call('internal_windowChanged', {value: true})"));
    EXPECT_TRUE(view.IsModified());
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

// The suffix names each instance Plain or Secure after the bool parameter.
INSTANTIATE_TEST_SUITE_P(PlainAndSecure, DemoPageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });

// The Files card's controls, as a user works them: the page's own Base64 and UTF-8 handling,
// the listing shown, a file picked in the dialog.
TEST(DemoPageFiles, TheFilesCardSavesReadsListsAndPicks) {
    TempEnvironment env;
    TestApplication::Instance()->ShownErrors.clear();
    const auto window = OpenDemoWindow();
    RecordingView& view = *window;
    ASSERT_TRUE(DemoPageShown(view));
    QWebEnginePage* page = view.Viewer()->page();
    PageValue(page, QStringLiteral("TessavinBundleDemo.introduced"));
    // The page's {documents} placeholder expands to this folder, as the "Saved to" message below
    // shows, so it has to exist before the first save.
    const QString documents = QDir::homePath() + QStringLiteral("/Documents");
    ASSERT_TRUE(QDir().mkpath(documents));

    // Clicks a control and waits for the outcome shown under it.
    const auto click = [&](const char* button, const char* output) {
        // The script clicks the control, then polls every 20 ms while the output is still pending
        // or empty. It returns "class: text", for example "result ok: Saved to …".
        return PageValue(
            page, QStringLiteral("(async () => { document.getElementById('%1').click();"
                                 "  const out = document.getElementById('%2');"
                                 "  while (out.classList.contains('pending') || out.textContent === '')"
                                 "    await new Promise((r) => setTimeout(r, 20));"
                                 "  return out.className + ': ' + out.textContent; })()")
                      .arg(QLatin1String(button), QLatin1String(output)));
    };
    // ScriptText turns the value into a script literal, so quotes and newlines in it cannot break
    // the assignment.
    const auto setValue = [&](const char* id, const QString& value) {
        PageValue(page, QStringLiteral("(document.getElementById('%1').value = %2, true)")
                            .arg(QLatin1String(id), ScriptText(value)));
    };
    // In UTF-8 this text is 24 bytes: "Grüße" takes 7, the space 1, ✓ 3, the newline 1, "zweite"
    // 6, the space 1 and "Zeile" 5. That is the "24 B" expected from the read and the listing.
    const QString text = QStringLiteral("Grüße ✓\nzweite Zeile");
    setValue("filePath", QStringLiteral("{documents}/notes.txt"));
    setValue("fileText", text);
    EXPECT_EQ(click("fileSave", "fileResult"),
              "result ok: Saved to " + documents.toStdString() + "/notes.txt");
    EXPECT_EQ(QString::fromUtf8(ReadAll(documents + QStringLiteral("/notes.txt"))), text);
    // The text box is emptied first, so the read is what fills it again with the saved text.
    setValue("fileText", QString());
    EXPECT_EQ(click("fileRead", "fileResult"),
              "result ok: Read 24 B from " + documents.toStdString() + "/notes.txt");
    EXPECT_EQ(PageValue(page, QStringLiteral("document.getElementById('fileText').value")),
              text.toStdString());

    setValue("filePath", QStringLiteral("{documents}/missing.txt"));
    // A missing file comes back as an error result carrying the system message and error number 2.
    EXPECT_EQ(click("fileRead", "fileResult"), "result error: No such file or directory (error 2)");

    setValue("folderPath", QStringLiteral("{documents}"));
    // Only notes.txt is in the folder. The entries' text puts the name and the size together with
    // no separator.
    EXPECT_EQ(click("folderList", "folderResult"), "result ok: 0 folders, 1 files");
    EXPECT_EQ(PageValue(page, QStringLiteral("document.getElementById('folderEntries').textContent")),
              "notes.txt24 B");

    // The picker returns notes.txt only in OpenFiles mode. In any other mode, such as the folder
    // pick, it returns an empty list, which the page shows as "Cancelled".
    FileDialog::PresenterOverride presenter([&](const FileDialog& dialog) {
        return dialog.Mode == FileDialog::OpenFiles ? QStringList{documents + QStringLiteral("/notes.txt")}
                                                    : QStringList{};
    });
    EXPECT_EQ(click("pickFiles", "pickResult"), "result ok: " + documents.toStdString() + "/notes.txt");
    // Picking a file also copies its path into the path box.
    EXPECT_EQ(PageValue(page, QStringLiteral("document.getElementById('filePath').value")),
              (documents + QStringLiteral("/notes.txt")).toStdString());
    EXPECT_EQ(click("pickFolder", "pickResult"), "result ok: Cancelled");
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST(DemoWindowPage, UnsavedChangesMarkedByThePageAreAskedAboutBeforeClosing) {
    TempEnvironment env;
    TestApplication::Instance()->ShownErrors.clear();
    QStringList asked;
    MessageDialog::PresenterOverride presenter([&](const MessageDialog& dialog) {
        asked << dialog.Message;
        return int(MessageDialog::CancelPressed); // "Cancel": stay
    });

    // This is the real demo window, not a RecordingView, so closing goes through windowMain's own
    // question.
    windowMain window;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window.isVisible() && window.windowTitle() == DemoTitle; }, 30000));
    auto* page = window.findChild<QWebEngineView*>()->page();
    PageValue(page, QStringLiteral("TessavinBundleDemo.introduced"));
    PageValue(page, QStringLiteral("TessavinBundleDemo.call('internal_windowChanged', {value: true})"));
    ASSERT_TRUE(window.IsModified());

    // The page's own "close" verb goes through the same question.
    PageValue(page, QStringLiteral("TessavinBundleDemo.call('internal_windowMessage', {value: 'close'})"));
    // The close verb asked exactly once, and the Cancel answer kept the window open.
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(window.isVisible());

    // Once the page clears the mark, close succeeds without asking again, so the count stays at 1.
    PageValue(page, QStringLiteral("TessavinBundleDemo.call('internal_windowChanged', {value: false})"));
    EXPECT_TRUE(window.close());
    EXPECT_EQ(asked.size(), 1);
}

} // namespace
