// Generated malformed requests through the real page, web channel and window: every request's
// Promise settles, nothing is raised to the application, and a valid request is still answered.
// Seeded like the page services' fuzz test (TESSAVINBUNDLE_FUZZ_SEED, and
// TESSAVINBUNDLE_PAGE_FUZZ_REQUESTS for the count); prints its seed, speed and peak memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include "../bridge/request_generator.h"
#include "bridge_fixture.h"
#include "files/file_dialog.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// Runs a batch of requests in the page, each as [kind, argument 0 as Base64 of its UTF-16 code
// units], so that broken surrogates reach the page exactly. Kinds: 0 a request with a valid
// token, 1 one whose method is the text itself (a stranger's), 2 an argument nested as deep as
// the text is long, 3 a request with extra arguments. Answers how many requests never settled.
const char* const BatchScript = R"((
window.fuzzBatch = async (batch) => {
  const token = await fixture.token();
  const decode = (base64) => {
    const bytes = atob(base64);
    const units = new Uint16Array(bytes.length / 2);
    for (let i = 0; i < units.length; ++i)
      units[i] = bytes.charCodeAt(2 * i) | (bytes.charCodeAt(2 * i + 1) << 8);
    let text = "";
    for (let i = 0; i < units.length; i += 8192)
      text += String.fromCharCode.apply(null, units.subarray(i, i + 8192));
    return text;
  };
  let unsettled = 0;
  for (const [kind, base64] of batch) {
    const text = decode(base64);
    let call;
    if (kind === 0) {
      call = TessavinBundle.request(token, text);
    } else if (kind === 1) {
      call = TessavinBundle.request(text.slice(0, 64), text);
    } else if (kind === 2) {
      let nested = 1;
      for (let i = 0; i < text.length; ++i)
        nested = [nested];
      call = TessavinBundle.request(token, nested);
    } else {
      call = TessavinBundle.request(token, text, { extra: [1, text] }, 42);
    }
    const outcome = await Promise.race([
      call.then(() => "settled", () => "settled"),
      new Promise((resolve) => setTimeout(() => resolve("stuck"), 15000)),
    ]);
    if (outcome === "stuck")
      ++unsettled;
  }
  return unsettled;
}, true))";

QString utf16Base64(const QString& text) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2).toBase64());
}

TEST_F(BridgeTest, GeneratedMalformedRequestsThroughThePageLeaveItAnswering) {
    const quint64 seed = FuzzSetting("TESSAVINBUNDLE_FUZZ_SEED", std::random_device()());
    const quint64 count = FuzzSetting("TESSAVINBUNDLE_PAGE_FUZZ_REQUESTS", 2000);
    std::printf("page fuzz: seed %llu (TESSAVINBUNDLE_FUZZ_SEED), %llu requests\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(count));
    std::fflush(stdout);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // Quitting and window verbs would end or hide the window under test.
    RequestGenerator generate(seed, {"internal_quit", "internal_windowMessage"});

    // Relative path texts resolve from the working folder: the test's own, until the test ends.
    struct WorkingFolder {
        QString Previous = QDir::currentPath();
        ~WorkingFolder() { QDir::setCurrent(Previous); }
    } workingFolder;
    QDir::setCurrent(env.Path(QStringLiteral("work/")));
    const QString chosen = env.Path(QStringLiteral("chosen/"));
    // Declared before the window, so that they still answer while it closes.
    MessageDialog::PresenterOverride messages(
        [&](const MessageDialog&) { return int(generate.Below(5)) - 1; });
    FileDialog::PresenterOverride files([&](const FileDialog& dialog) {
        if (generate.Chance(0.3))
            return QStringList();
        if (dialog.Mode == FileDialog::ChooseFolder)
            return QStringList{chosen};
        return QStringList{chosen + QStringLiteral("f%1.txt").arg(generate.Below(4))};
    });

    auto view = open();
    ASSERT_TRUE(page);
    introduce(QStringLiteral("s"));
    ASSERT_EQ(PageValue(page, QString::fromLatin1(BatchScript)), true);

    const auto started = std::chrono::steady_clock::now();
    int unsettled = 0;
    const quint64 batchSize = 50;
    for (quint64 done = 0; done < count; done += batchSize) {
        QJsonArray batch;
        for (quint64 i = done; i < std::min(count, done + batchSize); ++i) {
            const size_t shape = generate.Below(1000);
            int kind = 0;
            QString text;
            if (shape < 10) {
                text = generate.Deep();
            } else if (shape < 12) {
                text = generate.Huge();
            } else if (shape < 40) {
                text = QString::fromStdString(generate.LongFirst());
            } else if (shape < 60) {
                kind = 1;
                text = generate.RequestText();
            } else if (shape < 70) {
                kind = 2;
                text = QString(qsizetype(500 + generate.Below(2000)), QLatin1Char('x'));
            } else if (shape < 90) {
                kind = 3;
                text = generate.RequestText();
            } else {
                text = generate.RequestText();
            }
            batch.append(QJsonArray{kind, utf16Base64(text)});
        }
        const Json outcome = PageValue(
            page, QStringLiteral("fuzzBatch(%1)").arg(QString::fromUtf8(QJsonDocument(batch).toJson())),
            600000);
        ASSERT_TRUE(outcome.is_number()) << "the page stopped answering after " << done << " requests";
        unsettled += outcome.get<int>();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("page fuzz: %.0f requests per second, peak memory %ld MiB (host only)\n",
                double(count) / seconds, PeakMemoryKiB() / 1024);
    std::fflush(stdout);
    EXPECT_EQ(unsettled, 0) << "requests whose Promise never settled";
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty())
        << TestApplication::Instance()->ShownErrors.join(QLatin1Char('\n')).left(2000).toStdString();

    // A valid request is still served and answered.
    call(QStringLiteral("internal_settingWrite"), QStringLiteral("{name: 'after', value: 'still here'}"));
    call(QStringLiteral("internal_settingRead"), QStringLiteral("{name: 'after', value: '-'}"));
    const Json answered = PageValue(
        page,
        QStringLiteral("(async () => { for (let i = 0; i < 600; ++i) {"
                       "  const m = fixture.received.s.find((m) => m.name === 'internal_settingRead'"
                       "    && m.data && m.data.name === 'after');"
                       "  if (m) return m.data.value;"
                       "  await new Promise((r) => setTimeout(r, 100)); } return null; })()"),
        70000);
    EXPECT_EQ(answered, "still here");
    EXPECT_TRUE(view->isVisible());
}

} // namespace
