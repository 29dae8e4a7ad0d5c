// The page's camera, microphone and screen in a real viewer on a loopback site, with the engine's
// stand-in devices: the site is asked once for each device, with a question naming the
// application, and the answer is remembered in the settings database (where the page's own
// settings cannot answer for the user) until it is forgotten; a frame of another origin is
// refused without a question.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWidget>

#include "../e2e/page_support.h"
#include "bundle/html_viewer.h"
#include "bundle/media_permissions.h"
#include "settings/settings_store.h"
#include "support/loopback_server.h"
#include "view_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

HtmlViewer::Site siteOf(const QUrl& url) {
    HtmlViewer::Site site;
    site.URL = url;
    return site;
}

const char* const SitePage = R"(<!doctype html><title>devices</title><body><script>
async function use(constraints) {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    const kinds = stream.getTracks().map((t) => t.kind).sort().join('+');
    stream.getTracks().forEach((t) => t.stop());
    return kinds;
  } catch (e) {
    return e.name;
  }
}
function frameUses(url) {
  return new Promise((resolve) => {
    const frame = document.createElement('iframe');
    frame.allow = 'camera; microphone';
    addEventListener('message', function heard(e) {
      if (e.source !== frame.contentWindow) return;
      removeEventListener('message', heard);
      resolve(e.data);
    });
    frame.src = url;
    document.body.append(frame);
  });
}
</script>)";

const char* const FramePage = R"(<!doctype html><script>
navigator.mediaDevices.getUserMedia({video: true}).then(
  (s) => { s.getTracks().forEach((t) => t.stop()); parent.postMessage('video', '*'); },
  (e) => parent.postMessage(e.name, '*'));
</script>)";

class MediaPermissionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        site.Http().Get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(SitePage, "text/html");
        });
        other.Http().Get("/frame", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(FramePage, "text/html");
        });
        site.Http().set_keep_alive_max_count(1);
        other.Http().set_keep_alive_max_count(1);
        ASSERT_TRUE(site.Start());
        ASSERT_TRUE(other.Start());
        ASSERT_TRUE(store.Connect(env.DataHome(), QStringLiteral("com.example.media")));
        ASSERT_TRUE(store.IsOpen());
    }

    // A window on the site's page whose devices are decided by a MediaPermissions of its own.
    void open() { open(answers); }
    void open(MediaAnswers& kept) {
        const QUrl url(site.Url(QStringLiteral("/")));
        viewer = std::make_unique<HtmlViewer>(&window, siteOf(url), QStringLiteral("media test"));
        QSignalSpy loaded(viewer.get(), &HtmlViewer::DocumentComplete);
        page = viewer->Page();
        devices = new MediaPermissions(*page, url, kept, QStringLiteral("Media Test App"), &window);
        window.show();
        viewer->Load();
        ASSERT_TRUE(loaded.wait(20000));
    }

    Json use(const char* constraints) {
        return PageValue(page, QStringLiteral("use(%1)").arg(QString::fromLatin1(constraints)));
    }

    TempEnvironment env;
    LoopbackServer site;
    LoopbackServer other;
    SettingsStore store{[](const QString&) {}};
    MediaAnswers answers{&store};
    QWidget window;
    std::unique_ptr<HtmlViewer> viewer;
    QWebEnginePage* page = nullptr;
    MediaPermissions* devices = nullptr;
};

TEST_F(MediaPermissionsTest, TheSiteIsAskedOnceForEachDeviceAndTheAnswerIsRemembered) {
    QList<MediaQuestion> asked;
    // The microphone refused on its own; anything else allowed.
    MediaQuestion::PresenterOverride presenter([&](const MediaQuestion& question) {
        asked << question;
        return question.Devices != std::vector<MediaDevice>{MediaDevice::Microphone};
    });
    open();
    EXPECT_EQ(use("{video: true}"), "video");
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].Application, QStringLiteral("Media Test App"));
    EXPECT_EQ(asked[0].Origin, site.Url());
    EXPECT_EQ(asked[0].Text(), QStringLiteral("Media Test App wants to use your camera."));
    EXPECT_EQ(use("{audio: true}"), "NotAllowedError");
    EXPECT_EQ(asked.size(), 2);

    // Answered from memory from now on: both together are refused for the microphone.
    EXPECT_EQ(use("{video: true}"), "video");
    EXPECT_EQ(use("{audio: true}"), "NotAllowedError");
    EXPECT_EQ(use("{audio: true, video: true}"), "NotAllowedError");
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(store.HostSetting(QStringLiteral("mediaPermission.camera")), QStringLiteral("allowed"));
    EXPECT_EQ(store.HostSetting(QStringLiteral("mediaPermission.microphone")), QStringLiteral("refused"));

    // Another window of the application (a new page, its own answers on the same database) is not
    // asked either.
    viewer->Dispose();
    viewer.reset();
    MediaAnswers again(&store);
    open(again);
    EXPECT_EQ(use("{video: true}"), "video");
    EXPECT_EQ(asked.size(), 2);

    // Forgotten through the first window's answers (the same database): asked again, both devices
    // in one question.
    answers.Forget();
    EXPECT_EQ(again.Remembered(MediaDevice::Camera), std::nullopt);
    EXPECT_EQ(use("{audio: true, video: true}"), "audio+video");
    ASSERT_EQ(asked.size(), 3);
    EXPECT_EQ(asked[2].Text(),
              QStringLiteral("Media Test App wants to use your camera and your microphone."));
    EXPECT_EQ(answers.Remembered(MediaDevice::Microphone), true);
}

TEST_F(MediaPermissionsTest, ThePagesOwnSettingsCannotAnswerForTheUser) {
    int asked = 0;
    MediaQuestion::PresenterOverride presenter([&](const MediaQuestion&) {
        ++asked;
        return false;
    });
    // What a page could write through its setting methods.
    store.Write(QStringLiteral("mediaPermission.camera"), QStringLiteral("allowed"));
    open();
    EXPECT_EQ(use("{video: true}"), "NotAllowedError");
    EXPECT_EQ(asked, 1);
}

TEST_F(MediaPermissionsTest, AFrameOfAnotherOriginIsRefusedWithoutAQuestion) {
    int asked = 0;
    MediaQuestion::PresenterOverride presenter([&](const MediaQuestion&) {
        ++asked;
        return true;
    });
    open();
    EXPECT_EQ(
        PageValue(page, QStringLiteral("frameUses(%1)").arg(ScriptText(other.Url(QStringLiteral("/frame"))))),
        "NotAllowedError");
    EXPECT_EQ(asked, 0);
    // The site itself still is asked.
    EXPECT_EQ(use("{video: true}"), "video");
    EXPECT_EQ(asked, 1);
}

TEST(MediaDevices, WithoutAStoreAnswersLastAsLongAsTheirHolder) {
    MediaAnswers answers;
    EXPECT_EQ(answers.Remembered(MediaDevice::Screen), std::nullopt);
    answers.Remember(MediaDevice::Screen, true);
    answers.Remember(MediaDevice::Screen, false);
    EXPECT_EQ(answers.Remembered(MediaDevice::Screen), false);
    EXPECT_EQ(answers.Remembered(MediaDevice::Camera), std::nullopt);
    answers.Forget();
    EXPECT_EQ(answers.Remembered(MediaDevice::Screen), std::nullopt);
}

TEST(MediaDevices, EachFeatureAsksForItsDevices) {
    using D = MediaDevice;
    EXPECT_EQ(MediaPermissions::DevicesOf(QWebEnginePage::MediaAudioCapture), std::vector<D>{D::Microphone});
    EXPECT_EQ(MediaPermissions::DevicesOf(QWebEnginePage::MediaAudioVideoCapture),
              (std::vector<D>{D::Camera, D::Microphone}));
    EXPECT_EQ(MediaPermissions::DevicesOf(QWebEnginePage::DesktopAudioVideoCapture),
              (std::vector<D>{D::Screen, D::ScreenSound}));
    EXPECT_TRUE(MediaPermissions::DevicesOf(QWebEnginePage::Notifications).empty());
    EXPECT_TRUE(MediaPermissions::DevicesOf(QWebEnginePage::Geolocation).empty());
    const MediaQuestion question{
        QStringLiteral("App"), QString(), {D::Screen, D::ScreenSound, D::Microphone}};
    EXPECT_EQ(
        question.Text(),
        QStringLiteral("App wants to use your screen, the sound your computer plays and your microphone."));
}

} // namespace
