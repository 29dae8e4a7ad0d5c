// The page's downloads in a real viewer on a loopback site: a blob made by the page and a child's
// answer sent as an attachment are saved where the save dialog says (whole, byte for byte), a
// dialog cancelled or a large transfer cancelled from the window's strip leaves nothing, a
// transfer that breaks off leaves nothing, an application that saves without asking gets
// numbered names beside what is there, and a download of another origin goes the way of a link
// that leaves the site.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QWebEnginePage>
#include <QWidget>

#include "../e2e/page_support.h"
#include "bundle/download_strip.h"
#include "bundle/html_viewer.h"
#include "bundle/page_downloads.h"
#include "files/file_dialog.h"
#include "support/loopback_server.h"
#include "view_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// Only the URL of the site is set; the other fields of Site keep their defaults.
HtmlViewer::Site siteOf(const QUrl& url) {
    HtmlViewer::Site site;
    site.URL = url;
    return site;
}

// This is 100 MiB, the length the large answer promises.
constexpr size_t BigSize = size_t(100) << 20;
// What the large answer sends at a time, each when the test lets it.
constexpr size_t BigStep = size_t(4) << 20;
// Each write of a content provider sends this much, 256 KiB.
constexpr size_t Piece = size_t(256) << 10;

// click builds an anchor, with a download name when one is given, clicks it and removes it.
// saveBlob turns a list of byte values into a blob URL and clicks that. showFrame adds an iframe.
// Each returns true, so the script the test runs always yields a value.
const char* const SitePage = R"(<!doctype html><title>downloads</title><body><script>
function click(href, name) {
  const a = document.createElement('a');
  a.href = href;
  if (name !== undefined) a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  return true;
}
function saveBlob(name, bytes) { return click(URL.createObjectURL(new Blob([new Uint8Array(bytes)])), name); }
function showFrame(url) {
  const frame = document.createElement('iframe');
  frame.src = url;
  document.body.append(frame);
  return true;
}
</script>)";

// Every byte value, a few times over.
QByteArray allBytes() {
    // Three rounds of 0..255 make 768 bytes, so a lost, changed or reordered byte shows in the
    // comparison.
    QByteArray bytes;
    for (int round = 0; round < 3; ++round)
        for (int value = 0; value < 256; ++value)
            bytes.append(char(value));
    return bytes;
}

// Writes the bytes as a script array literal, so bytes 0 and 255 become "[0,255]". The uchar cast
// keeps 255 from printing as -1 where char is signed.
QString scriptBytes(const QByteArray& bytes) {
    QStringList values;
    for (char byte : bytes)
        values << QString::number(uchar(byte));
    return QLatin1Char('[') + values.join(QLatin1Char(',')) + QLatin1Char(']');
}

class PageDownloadsTest : public ::testing::Test {
protected:
    // Routes are set up on two loopback servers. The site serves the page, a small attachment, a
    // gated large file and a broken file. The other server serves an attachment of its own and a
    // page that navigates to it.
    void SetUp() override {
        site.Http().Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(SitePage, "text/html");
        });
        site.Http().Get("/export.csv", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Disposition", "attachment; filename=\"export.csv\"");
            response.set_content("id,name\n1,first\n2,second\n", "text/csv");
        });
        // 100 MiB, sent as far as the test lets them go.
        site.Http().Get("/big.bin", [this](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Disposition", "attachment; filename=\"big.bin\"");
            response.set_content_provider(BigSize, "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
                                              {
                                                  // Each provider call waits until its offset is below
                                                  // mAllowed. With mAllowed at 4 MiB, the writes at
                                                  // offsets 0 to 4 MiB - 256 KiB go out (16 pieces),
                                                  // and the write at 4 MiB blocks until allow raises
                                                  // the limit.
                                                  std::unique_lock lock(mGate);
                                                  mGateOpen.wait(lock, [&] { return offset < mAllowed; });
                                              }
                                              // The min keeps a last write within the promised
                                              // length. With these sizes 100 MiB is exactly 400
                                              // pieces, so every piece is whole.
                                              const std::string piece(std::min(Piece, BigSize - offset), 'b');
                                              return sink.write(piece.data(), piece.size());
                                          });
        });
        // Promises 4 MiB and breaks off after 2; the engine's attempts to go on are turned away.
        site.Http().Get("/broken.bin", [this](const httplib::Request&, httplib::Response& response) {
            // The post-increment lets only the first request see 0. Every later request, such as
            // the engine trying to resume, gets 410 and no body.
            if (brokenRequests++ > 0) {
                response.status = 410;
                return;
            }
            response.set_header("Content-Disposition", "attachment; filename=\"broken.bin\"");
            response.set_content_provider(size_t(4) << 20, "application/octet-stream",
                                          [](size_t offset, size_t, httplib::DataSink& sink) {
                                              // Returning false at 2 MiB ends the body after 8
                                              // pieces of 256 KiB. Since 4 MiB was promised, the
                                              // engine sees a short transfer.
                                              if (offset >= (size_t(2) << 20))
                                                  return false;
                                              const std::string piece(Piece, 'x');
                                              return sink.write(piece.data(), piece.size());
                                          });
        });
        other.Http().Get("/file.txt", [](const httplib::Request&, httplib::Response& response) {
            response.set_header("Content-Disposition", "attachment; filename=\"theirs.txt\"");
            response.set_content("another origin's file", "text/plain");
        });
        other.Http().Get("/navigates", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("<script>location.href = '/file.txt';</script>", "text/html");
        });
        // Each answer on a connection of its own: a server stops without waiting out the engine's
        // idle connections.
        site.Http().set_keep_alive_max_count(1);
        // With at most one request per connection, no idle connection keeps Stop waiting.
        other.Http().set_keep_alive_max_count(1);
        ASSERT_TRUE(site.Start());
        ASSERT_TRUE(other.Start());
        // The Downloads location must lie under env.Root(). The assertion stops the test before
        // anything is written outside it.
        downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        ASSERT_TRUE(downloads.startsWith(env.Root())) << downloads.toStdString();
        window.resize(800, 600);
    }

    // release comes first. It opens the gate fully, so a provider call still waiting on the
    // condition variable can return, and the server threads can stop. The strip, built on parts,
    // is destroyed before the viewer.
    void TearDown() override {
        release();
        strip.reset();
        viewer.reset();
    }

    // The viewer on the site's page, with the page's downloads and the window's strip.
    void open(bool saveWithoutAsking = false) {
        // The viewer is built on the site's root, and PageDownloads takes the page, that URL, and
        // the choice of asking plus the folder to use.
        const QUrl url(site.Url(QStringLiteral("/")));
        viewer = std::make_unique<HtmlViewer>(&window, siteOf(url), QStringLiteral("downloads test"));
        // The spy exists before Load, so a DocumentComplete emitted during loading is still
        // counted. The wait allows 20 s.
        QSignalSpy loaded(viewer.get(), &HtmlViewer::DocumentComplete);
        page = viewer->Page();
        parts = new PageDownloads(*page, url, {saveWithoutAsking, downloads});
        strip = std::make_unique<DownloadStrip>(window, *parts);
        window.show();
        viewer->Load();
        ASSERT_TRUE(loaded.wait(20000));
    }

    // Lets the large answer send up to bytes.
    void allow(size_t bytes) {
        {
            // mAllowed is changed under the same mutex that the waiting provider locks. Notifying
            // after the lock is released wakes every waiting call so it checks its offset again.
            const std::lock_guard lock(mGate);
            mAllowed = bytes;
        }
        mGateOpen.notify_all();
    }
    void release() { allow(BigSize); }

    // Every entry of the Downloads folder, hidden ones included.
    QStringList downloaded() const {
        // Hidden and system entries are listed too, so a leftover partial or temporary file fails
        // the check. QDir::Name sorts the list for exact comparison.
        return QDir(downloads).entryList(
            QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    }

    TempEnvironment env;
    LoopbackServer site;
    LoopbackServer other;
    QString downloads;
    QWidget window;
    std::unique_ptr<HtmlViewer> viewer;
    QWebEnginePage* page = nullptr;
    PageDownloads* parts = nullptr;
    std::unique_ptr<DownloadStrip> strip;
    // The counter is atomic because the server's handler runs on its own threads while the test
    // reads it.
    std::atomic<int> brokenRequests{0};

private:
    std::mutex mGate;
    std::condition_variable mGateOpen;
    // The gate starts at BigStep, so the large answer holds at 4 MiB until the test raises it.
    size_t mAllowed = BigStep;
};

// The presenter records each dialog it is asked to show and answers with whatever answer holds at
// that moment. An empty list stands for a cancelled dialog.
TEST_F(PageDownloadsTest, ABlobOfThePageIsSavedWholeWhereTheDialogSaysOrNotAtAllWhenItIsCancelled) {
    QList<FileDialog> asked;
    QStringList answer;
    FileDialog::PresenterOverride presenter([&](const FileDialog& dialog) {
        asked << dialog;
        return answer;
    });
    open();
    const QByteArray content = allBytes();

    // Setting the answer before the script runs means the dialog returns a name different from the
    // suggested "export.bin". Saving under it shows the dialog's choice wins.
    answer = {QDir(downloads).filePath(QStringLiteral("chosen name.bin"))};
    QSignalSpy saved(parts, &PageDownloads::Saved);
    PageValue(page, QStringLiteral("saveBlob('export.bin', %1)").arg(scriptBytes(content)));
    ASSERT_TRUE(saved.wait(20000));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].Mode, FileDialog::SaveFile);
    EXPECT_EQ(asked[0].SuggestedFilename, QStringLiteral("export.bin"));
    EXPECT_EQ(asked[0].InitialFolder, downloads);
    // The second argument of Saved is the path written. The content must equal all 768 bytes, and
    // the folder must hold that one file.
    EXPECT_EQ(saved[0][1].toString(), answer[0]);
    EXPECT_EQ(ReadAll(answer[0]), content);
    EXPECT_EQ(downloaded(), QStringList{QStringLiteral("chosen name.bin")}) << "no hidden file is left";

    // Cancelled in the dialog: nothing of it stays, and the page goes on.
    answer.clear();
    QSignalSpy cancelled(parts, &PageDownloads::Cancelled);
    PageValue(page, QStringLiteral("saveBlob('second.bin', %1)").arg(scriptBytes(content)));
    ASSERT_TRUE(cancelled.wait(20000));
    // Waiting for the folder to settle, rather than checking once, lets a partial file for the
    // cancelled save be removed asynchronously.
    EXPECT_TRUE(WaitFor([&] { return downloaded() == QStringList{QStringLiteral("chosen name.bin")}; }))
        << downloaded().join(QLatin1Char(' ')).toStdString();
    // No download is still counted after the cancel. Saved still has only its first entry.
    EXPECT_EQ(parts->Count(), 0);
    EXPECT_EQ(PageValue(page, QStringLiteral("document.title")), "downloads");
    EXPECT_EQ(saved.size(), 1);
}

TEST_F(PageDownloadsTest, AnAttachmentOfTheChildIsSavedAndAConfirmedNameIsReplaced) {
    const QString target = QDir(downloads).filePath(QStringLiteral("export.csv"));
    ASSERT_TRUE(QDir().mkpath(downloads));
    // The existing file is longer than the new export. A partial overwrite would leave its tail
    // behind, so the exact content check below proves the file was replaced whole.
    env.WriteFile(QDir(env.Root()).relativeFilePath(target), "an older export, longer than the new one");
    int asked = 0;
    FileDialog::PresenterOverride presenter([&](const FileDialog& dialog) {
        ++asked;
        // As the real dialog answers once the user confirmed replacing the file.
        return QStringList{QDir(dialog.InitialFolder).filePath(dialog.SuggestedFilename)};
    });
    open();
    QSignalSpy saved(parts, &PageDownloads::Saved);
    // No download name is given. The name comes from the server's Content-Disposition, and the
    // dialog is asked exactly once.
    PageValue(page, QStringLiteral("click('/export.csv')"));
    ASSERT_TRUE(saved.wait(20000));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(saved[0][1].toString(), target);
    EXPECT_EQ(ReadAll(target), "id,name\n1,first\n2,second\n");
    EXPECT_EQ(downloaded(), QStringList{QStringLiteral("export.csv")});
    // The page stayed where it was.
    EXPECT_EQ(page->url(), QUrl(site.Url(QStringLiteral("/"))));
}

// The gate holds the transfer at 4 MiB, then at 8 MiB, so the test can inspect progress and the
// strip while the download is surely still running.
TEST_F(PageDownloadsTest, ALargeTransferShowsItsProgressAndCancelledMidwayLeavesNothing) {
    FileDialog::PresenterOverride presenter([&](const FileDialog& dialog) {
        return QStringList{QDir(downloads).filePath(dialog.SuggestedFilename)};
    });
    open();
    QSignalSpy started(parts, &PageDownloads::Started);
    QSignalSpy progress(parts, &PageDownloads::Progress);
    QSignalSpy cancelled(parts, &PageDownloads::Cancelled);
    PageValue(page, QStringLiteral("click('/big.bin')"));
    ASSERT_TRUE(started.wait(20000));
    // The first argument of Started is the id that the strip's rows are looked up by.
    const int id = started[0][0].toInt();
    // Progress more than once, with the size known, and the strip's row showing it.
    const auto receivedAtLeast = [&](size_t bytes) {
        // The wait ends once the latest Progress report's received count, its second argument, has
        // reached bytes.
        return WaitFor(
            [&] { return !progress.isEmpty() && progress.last()[1].toLongLong() >= qint64(bytes); });
    };
    // The report count is taken once 4 MiB has arrived. After the gate is raised to 8 MiB, more
    // reports must follow.
    ASSERT_TRUE(receivedAtLeast(BigStep));
    const qsizetype reports = progress.size();
    allow(2 * BigStep);
    ASSERT_TRUE(receivedAtLeast(2 * BigStep));
    EXPECT_GT(progress.size(), reports);
    ASSERT_NE(strip->RowButton(id), nullptr);
    // The third argument carries the promised total of 100 MiB. The received count stays below it
    // because the gate still holds at 8 MiB.
    EXPECT_EQ(progress.last()[2].toLongLong(), qint64(BigSize));
    EXPECT_LT(progress.last()[1].toLongLong(), qint64(BigSize));
    EXPECT_TRUE(strip->isVisible());
    EXPECT_TRUE(strip->RowText(id)->text().contains(QStringLiteral("big.bin")));
    // With about 8 of 100 MiB received, the row's bar must be neither empty nor full.
    EXPECT_GT(strip->RowProgress(id)->value(), 0);
    EXPECT_LT(strip->RowProgress(id)->value(), 100);

    // The row's button cancels, and Cancelled is emitted within the click itself.
    strip->RowButton(id)->click();
    ASSERT_EQ(cancelled.size(), 1) << "cancelled at once";
    // Opening the gate lets the provider return, and the partial file must then disappear and the
    // strip hide.
    release();
    EXPECT_TRUE(WaitFor([&] { return downloaded().isEmpty(); }))
        << downloaded().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(WaitFor([&] { return !strip->isVisible(); }));
    EXPECT_EQ(parts->Count(), 0);
}

TEST_F(PageDownloadsTest, ATransferThatBreaksOffLeavesNothingAndTheStripSaysSo) {
    int asked = 0;
    FileDialog::PresenterOverride presenter([&](const FileDialog& dialog) {
        ++asked;
        return QStringList{QDir(downloads).filePath(dialog.SuggestedFilename)};
    });
    open();
    QSignalSpy started(parts, &PageDownloads::Started);
    QSignalSpy failed(parts, &PageDownloads::Failed);
    PageValue(page, QStringLiteral("click('/broken.bin')"));
    // The wait is longer here, at 30 s, to leave room for the engine's retries before it gives up.
    ASSERT_TRUE(failed.wait(30000));
    const int id = failed[0][0].toInt();
    // The engine started it over once the server broke off: still one download, asked about once.
    EXPECT_GE(brokenRequests, 2);
    EXPECT_EQ(started.size(), 1);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(failed.size(), 1);
    EXPECT_TRUE(WaitFor([&] { return downloaded().isEmpty(); }))
        << downloaded().join(QLatin1Char(' ')).toStdString();
    ASSERT_NE(strip->RowText(id), nullptr);
    EXPECT_TRUE(strip->RowText(id)->text().contains(QStringLiteral("broken.bin")));
    // On a failed row the button dismisses it, and the strip is expected to hide afterwards.
    strip->RowButton(id)->click();
    EXPECT_TRUE(WaitFor([&] { return !strip->isVisible(); }));
}

TEST_F(PageDownloadsTest, SavedWithoutAskingATakenNameGetsTheNextNumber) {
    ASSERT_TRUE(QDir().mkpath(downloads));
    const QString existing = QDir(downloads).filePath(QStringLiteral("report.txt"));
    env.WriteFile(QDir(env.Root()).relativeFilePath(existing), "the user's own");
    // Saving without asking must never reach the dialog, so any call fails the test and answers as
    // a cancel.
    FileDialog::PresenterOverride presenter([&](const FileDialog&) {
        ADD_FAILURE() << "a dialog was shown";
        return QStringList();
    });
    open(true);
    QSignalSpy saved(parts, &PageDownloads::Saved);
    for (int round = 1; round <= 2; ++round) {
        // The byte 48 + round is the digit "1" then "2", which the content checks below read back.
        PageValue(page, QStringLiteral("saveBlob('report.txt', [%1])").arg(48 + round));
        // Each save is awaited before the next, so the second one sees "report (1).txt" already
        // taken and moves on to 2.
        ASSERT_TRUE(WaitFor([&] { return saved.size() == round; }));
    }
    EXPECT_EQ(ReadAll(existing), "the user's own");
    // The user's "report.txt" is left untouched. Numbering starts at 1, before the extension.
    EXPECT_EQ(saved[0][1].toString(), QDir(downloads).filePath(QStringLiteral("report (1).txt")));
    EXPECT_EQ(ReadAll(saved[0][1].toString()), "1");
    EXPECT_EQ(ReadAll(saved[1][1].toString()), "2");
    EXPECT_EQ(downloaded(), (QStringList{QStringLiteral("report (1).txt"), QStringLiteral("report (2).txt"),
                                         QStringLiteral("report.txt")}));
    // The user learns where it went.
    const int id = saved[1][0].toInt();
    ASSERT_NE(strip->RowText(id), nullptr);
    EXPECT_TRUE(strip->RowText(id)->text().contains(QStringLiteral("report (2).txt")));
}

// Saving without asking is on, yet the other origin's attachment must not be saved. It is reported
// as a link pressed, and nothing is started for it.
TEST_F(PageDownloadsTest, ADownloadOfAnotherOriginIsOfferedAsALinkAndNeverSaved) {
    int asked = 0;
    FileDialog::PresenterOverride presenter([&](const FileDialog& dialog) {
        ++asked;
        return QStringList{QDir(downloads).filePath(dialog.SuggestedFilename)};
    });
    open(true);
    QSignalSpy links(parts, &PageDownloads::LinkPressed);
    QSignalSpy started(parts, &PageDownloads::Started);
    // A frame of the other origin that sends itself to its attachment.
    PageValue(page, QStringLiteral("showFrame(%1)").arg(ScriptText(other.Url(QStringLiteral("/navigates")))));
    ASSERT_TRUE(WaitFor([&] { return links.size() == 1; }));
    // The link carries the attachment's own URL, not the frame's page.
    EXPECT_EQ(links[0][0].toString(), other.Url(QStringLiteral("/file.txt")));
    // The site's own download right after is saved: only the other origin's were refused.
    PageValue(page, QStringLiteral("saveBlob('ours.txt', [111])"));
    // The site's blob that follows is saved without a dialog under its script-given name, so only
    // the other origin's download was refused.
    ASSERT_TRUE(WaitFor([&] { return started.size() == 1; }));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(started[0][1].toString(), QStringLiteral("ours.txt"));
    EXPECT_TRUE(WaitFor([&] { return downloaded() == QStringList{QStringLiteral("ours.txt")}; }))
        << downloaded().join(QLatin1Char(' ')).toStdString();
}

TEST(PageDownloadOrigins, TheSitesOwnAddressesAndWhatThePageMadeAreTheSites) {
    const QUrl site(QStringLiteral("http://127.0.0.1:8080/"));
    const struct {
        const char* url;
        bool sites;
    } cases[] = {
        {"http://127.0.0.1:8080/export.csv", true},
        {"http://127.0.0.1:8081/export.csv", false},
        {"https://127.0.0.1:8080/export.csv", false},
        {"http://localhost:8080/export.csv", false},
        {"blob:http://127.0.0.1:8080/6f1c1f0e-0000-4000-8000-000000000000", true},
        {"blob:http://127.0.0.1:9999/6f1c1f0e-0000-4000-8000-000000000000", false},
        {"blob:null/6f1c1f0e-0000-4000-8000-000000000000", false},
        {"filesystem:http://127.0.0.1:8080/temporary/a.txt", true},
        {"filesystem:http://evil.example/temporary/a.txt", false},
        {"data:text/plain;base64,aGVsbG8=", true},
        {"ftp://127.0.0.1:8080/a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PageDownloads::FromSite(QUrl(QString::fromLatin1(c.url)), site), c.sites) << c.url;
}

// Only the last path part is kept, after both "/" and "\\". Surrounding spaces and dots go, as "
// .hidden. " gives "hidden". Control characters are dropped, as the tab is. A name left empty
// becomes "download".
TEST(PageDownloadNames, NamesAreCleanedForAFolderAndNumberedBeforeTheirExtension) {
    const struct {
        const char* suggested;
        const char* cleaned;
    } cleaned[] = {
        {"report.txt", "report.txt"},
        {"../../.bashrc", "bashrc"},
        {"a/b\\c.txt", "c.txt"},
        {"  .hidden. ", "hidden"},
        {"", "download"},
        {"...", "download"},
        {"tab\there.txt", "tabhere.txt"},
    };
    for (const auto& c : cleaned)
        EXPECT_EQ(PageDownloads::CleanName(QString::fromUtf8(c.suggested)), QString::fromUtf8(c.cleaned))
            << c.suggested;
    // 300 é take 600 UTF-8 bytes, plus 4 for ".pdf". The cleaned name must fit in 200 bytes and
    // still end with an é and the extension.
    const QString longName = QString(300, QChar(0x00e9)) + QStringLiteral(".pdf");
    const QString shortened = PageDownloads::CleanName(longName);
    EXPECT_LE(shortened.toUtf8().size(), 200);
    EXPECT_TRUE(shortened.endsWith(QStringLiteral("\u00e9.pdf")));

    const struct {
        const char* name;
        int number;
        const char* numbered;
    } numbered[] = {
        {"report.txt", 0, "report.txt"},
        {"report.txt", 1, "report (1).txt"},
        {"archive.tar.gz", 2, "archive (2).tar.gz"},
        {"README", 3, "README (3)"},
        {"my.report.pdf", 1, "my.report (1).pdf"},
    };
    // Number 0 leaves the name as it is. Otherwise " (n)" goes before the extension, so
    // "archive.tar.gz" keeps "tar.gz" whole while "my.report.pdf" splits at its last dot. A name
    // with no extension gets the number at its end.
    for (const auto& c : numbered)
        EXPECT_EQ(PageDownloads::Numbered(QString::fromLatin1(c.name), c.number),
                  QString::fromLatin1(c.numbered));
}

// Without Wayland the flags come back unchanged. With Wayland the capturer joins the last
// --enable-features list, an empty one included, or becomes a new switch at the end. It is not
// added twice, and "--disable-enable-features" does not count as the feature switch.
TEST(EngineSessionFlags, OnWaylandThePipeWireCapturerJoinsTheFeatureList) {
    const struct {
        const char* flags;
        bool wayland;
        const char* expected;
    } cases[] = {
        {"", false, ""},
        {"--no-sandbox", false, "--no-sandbox"},
        {"", true, "--enable-features=WebRTCPipeWireCapturer"},
        {"--no-sandbox", true, "--no-sandbox --enable-features=WebRTCPipeWireCapturer"},
        {"--enable-features=A,B --x", true, "--enable-features=A,B,WebRTCPipeWireCapturer --x"},
        {"--enable-features=A --enable-features=B", true,
         "--enable-features=A --enable-features=B,WebRTCPipeWireCapturer"},
        {"--enable-features=WebRTCPipeWireCapturer", true, "--enable-features=WebRTCPipeWireCapturer"},
        {"--enable-features=", true, "--enable-features=WebRTCPipeWireCapturer"},
        {"--disable-enable-features=A", true,
         "--disable-enable-features=A --enable-features=WebRTCPipeWireCapturer"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EngineFlagsForSession(QByteArray(c.flags), c.wayland), QByteArray(c.expected)) << c.flags;
}

} // namespace
