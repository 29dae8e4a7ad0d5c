// Generated malformed page requests through the page services, without a web engine: random
// method names, every parameter of every internal service given the wrong type or left out,
// huge and deeply nested JSON, broken surrogates and NUL characters, long texts in pieces. The
// host must stay up, raise nothing to the application, and still answer a valid request.
//
// The generator is seeded; the seed is printed. Reproduce a run with
// TESSAVINBUNDLE_FUZZ_SEED=<seed>; TESSAVINBUNDLE_FUZZ_REQUESTS=<n> changes how many are sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <random>
#include <set>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include "bridge/child_channel.h"
#include "bridge/page_services.h"
#include "files/file_dialog.h"
#include "page_services_fixture.h"
#include "recording_window.h"
#include "request_generator.h"
#include "support/recording_server.h"
#include "support/temp_environment.h"
#include "support/test_application.h"
#include "totp/auth_token.h"
#include "totp/totp.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

const QString Secret = QStringLiteral("com.example.pagefuzz");

class PageServicesFuzzTest : public PageServicesFixture {
protected:
    PageServicesFuzzTest() : PageServicesFixture(Secret) {
        files.Paths().SetFolders({env.Path(QStringLiteral("resources/")), env.Path(QStringLiteral("data/")),
                                  env.Path(QStringLiteral("data/child/child"))});
        // Relative path texts resolve from the working folder: the test's own.
        mPreviousFolder = QDir::currentPath();
        mPreviousEntries = QDir(mPreviousFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
        QDir::setCurrent(env.Path(QStringLiteral("work/")));
        TestApplication::Instance()->ShownErrors.clear();
    }
    ~PageServicesFuzzTest() override { QDir::setCurrent(mPreviousFolder); }

    // Waits until the last answer is the settings read of name with value: answers leave in
    // order, so it comes after whatever the requests before it had queued.
    bool answered(const std::string& name, const std::string& value) {
        return QTest::qWaitFor(
            [&] {
                const auto last = server.Last();
                if (!last || last->Body.size() > 4096)
                    return false;
                const Json body = Json::parse(last->Body, nullptr, false);
                return body.is_object() && body.value("name", "") == "internal_settingRead" &&
                       body["data"].value("name", "") == name && body["data"].value("value", "") == value;
            },
            120000);
    }

    QString mPreviousFolder;
    QStringList mPreviousEntries;
};

TEST_F(PageServicesFuzzTest, GeneratedMalformedRequestsNeitherEndNorStallTheHost) {
    const quint64 seed = FuzzSetting("TESSAVINBUNDLE_FUZZ_SEED", std::random_device()());
    const quint64 count = FuzzSetting("TESSAVINBUNDLE_FUZZ_REQUESTS", 20000);
    std::printf("page services fuzz: seed %llu (TESSAVINBUNDLE_FUZZ_SEED), %llu requests\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(count));
    std::fflush(stdout);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    RequestGenerator generate(seed);

    // Dialogs answer at once with something the generator chose, inside the test's folders.
    const QString chosen = env.Path(QStringLiteral("chosen/"));
    MessageDialog::PresenterOverride messages(
        [&](const MessageDialog&) { return int(generate.Below(5)) - 1; });
    FileDialog::PresenterOverride fileChoices([&](const FileDialog& dialog) {
        if (generate.Chance(0.3))
            return QStringList();
        if (dialog.Mode == FileDialog::ChooseFolder)
            return QStringList{chosen};
        return QStringList{chosen + QStringLiteral("f%1.txt").arg(generate.Below(4)),
                           chosen + QStringLiteral("missing")};
    });

    const auto started = std::chrono::steady_clock::now();
    for (quint64 i = 0; i < count; ++i) {
        const size_t shape = generate.Below(1000);
        if (shape < 5) {
            services.Handle(token(), QJsonArray{generate.Deep()}, nullptr);
        } else if (shape < 7) {
            services.Handle(token(), QJsonArray{generate.Huge()}, nullptr);
        } else if (shape < 80) {
            std::string text = generate.LongFirst();
            services.Handle(token(), QJsonArray{QJsonValue()}, &text);
        } else if (shape < 110) {
            services.Handle(token(), generate.OddArguments(), nullptr);
        } else if (shape < 140) {
            // Strangers and stale tokens: ignored whole.
            const QString method =
                generate.Chance(0.5)
                    ? generate.MethodName()
                    : EncodeAuthToken(totp.Generate(QDateTime::currentDateTimeUtc().addSecs(-600)));
            services.Handle(method, QJsonArray{generate.RequestText()}, nullptr);
        } else if (shape < 150) {
            services.Handle(QStringLiteral("internal_sessionId"), generate.OddArguments(), nullptr);
        } else {
            services.Handle(token(), QJsonArray{generate.RequestText()}, nullptr);
        }
        // Lets what the requests queued run: window verbs, and errors raised again.
        if (i % 64 == 0)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("page services fuzz: %.0f requests per second, peak memory %ld MiB\n",
                double(count) / seconds, PeakMemoryKiB() / 1024);
    std::fflush(stdout);

    // No page request, however malformed, is a failure of the application's.
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty())
        << TestApplication::Instance()->ShownErrors.join(QLatin1Char('\n')).left(2000).toStdString();

    window.Settings[QStringLiteral("after")] = QStringLiteral("still here");
    services.Handle(token(),
                    QJsonArray{QStringLiteral(
                        R"({"method":"internal_settingRead","parameters":{"name":"after","value":"-"}})")},
                    nullptr);
    // The generated requests reached every service, so the run proved something.
    std::set<std::string> answeredBy;
    for (const auto& request : server.Requests())
        if (const Json body = Json::parse(request.Body, nullptr, false); body.is_object())
            answeredBy.insert(body.value("name", ""));
    for (const Service& service : serviceTable())
        if (service.Method != std::string("internal_windowChanged") &&
            service.Method != std::string("internal_settingWrite") &&
            service.Method != std::string("internal_quit") &&
            service.Method != std::string("internal_windowMessage")) {
            EXPECT_TRUE(answeredBy.count(service.Method)) << service.Method << " never answered";
        }
    for (const char* call : {"write ", "modified ", "quit ", "message "})
        EXPECT_TRUE(std::any_of(window.Calls.begin(), window.Calls.end(),
                                [&](const QString& done) { return done.startsWith(QLatin1String(call)); }))
            << call << "never reached the window";
    // Nothing was written beside the test's own folder.
    EXPECT_EQ(QDir(mPreviousFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System),
              mPreviousEntries);

    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(answered("after", "still here"));
    std::printf("page services fuzz: %d answers reached the child, the last %.1f s after the last request\n",
                server.Arrived.load(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
}

} // namespace
