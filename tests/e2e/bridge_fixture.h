#pragma once
// A bundle window on the real demo child whose site is the bare bridge fixture page: the page
// introduces itself only when the test says so, and collects what the child pushes to it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWebEnginePage>

#include "../bundle/view_test_support.h"
#include "bundle/child_install.h"
#include "page_support.h"
#include "platform/system_info.h"

namespace TessavinBundle::Testing {

inline const QString BundleIdentifier = QStringLiteral("com.tessavinbundle.demo");
inline const QString ChildName = QStringLiteral("tessavinbundleweb");
inline const QString FixtureTitle = QStringLiteral("Bridge fixture");

inline QString fixture(const QString& name) {
    return QStringLiteral(FIXTURES_DIR "/") + name;
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApplication::Instance()->ShownErrors.clear();
        // The child is installed ahead of the window, with the fixture pages as its site.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(applicationFolder()).absolutePath()));
        ASSERT_TRUE(
            InstallShippedChild(resources(), applicationFolder(), ChildName, Platform::PlatformKey()));
        for (const auto& [from, to] : {std::pair{"bridge_page.html", "index.html"},
                                       std::pair{"bridge_frame.html", "bridge_frame.html"}}) {
            const QString target = applicationFolder() + QStringLiteral("/www/") + QLatin1String(to);
            QFile::remove(target);
            ASSERT_TRUE(QFile::copy(fixture(QLatin1String(from)), target));
        }
    }

    static QString resources() {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/resources");
    }
    QString applicationFolder() const {
        return env.DataHome() + QLatin1Char('/') + BundleIdentifier + QStringLiteral("/application");
    }

    // Opens the window and waits for the fixture page.
    std::unique_ptr<RecordingView> open(std::function<void(Project&)> more = {}) {
        auto view = std::make_unique<RecordingView>(resources(), [more](RecordingView& v) {
            v.Project().BundleID = BundleIdentifier;
            v.Project().ExecutableName = ChildName;
            if (more)
                more(v.Project());
        });
        EXPECT_TRUE(
            WaitFor([&] { return view->ReadyCount > 0 && view->windowTitle() == FixtureTitle; }, 30000));
        if (view->Viewer())
            page = view->Viewer()->page();
        return view;
    }

    // Listens for the session's messages and introduces the page under that id.
    void introduce(const QString& sessionId) {
        PageValue(page, QStringLiteral("fixture.listen(%1)").arg(ScriptText(sessionId)));
        PageValue(
            page,
            QStringLiteral("TessavinBundle.request('internal_sessionId', %1)").arg(ScriptText(sessionId)));
    }

    // Everything the session has received, once there are at least count entries.
    Json receivedBy(const QString& sessionId, int count) {
        return PageValue(page, QStringLiteral("fixture.until(%1, %2)").arg(ScriptText(sessionId)).arg(count));
    }

    Json call(const QString& method, const QString& parameters) {
        return PageValue(page, QStringLiteral("fixture.call(%1, %2)").arg(ScriptText(method), parameters));
    }

    TempEnvironment env;
    QWebEnginePage* page = nullptr;
};

} // namespace TessavinBundle::Testing
