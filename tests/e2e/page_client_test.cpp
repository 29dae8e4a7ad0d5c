// The page client module (tessavinbundle-client.js) in the real web engine, on the real demo
// child and host: answers matched to the calls they belong to, message handlers, clear
// failures, and its Base64 decoder on what the host's file reads send.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "bridge_fixture.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

const QString ClientTitle = QStringLiteral("Client fixture");

class PageClientTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        const QString index = applicationFolder() + QStringLiteral("/www/index.html");
        QFile::remove(index);
        ASSERT_TRUE(QFile::copy(fixture(QStringLiteral("client_page.html")), index));
    }

    std::unique_ptr<RecordingView> openClientPage() {
        auto view = std::make_unique<RecordingView>(resources(), [](RecordingView& v) {
            v.Project().BundleID = BundleIdentifier;
            v.Project().ExecutableName = ChildName;
        });
        EXPECT_TRUE(
            WaitFor([&] { return view->ReadyCount > 0 && view->windowTitle() == ClientTitle; }, 30000));
        page = view->Viewer()->page();
        EXPECT_EQ(PageValue(page, QStringLiteral("client.ready")), true);
        return view;
    }

    Json value(const QString& expression) { return PageValue(page, expression); }
    Json outcome(const QString& expression) { return PageEvaluate(page, expression); }

    // A file of the given bytes in the test's home folder; its path.
    static QString homeFile(const QString& name, const QByteArray& bytes) {
        const QString path = QDir::homePath() + QLatin1Char('/') + name;
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size()) << path.toStdString();
        return path;
    }
};

TEST_F(PageClientTest, AnswersGoToTheCallsTheyBelongTo) {
    auto view = openClientPage();
    MessageDialog::PresenterOverride presenter([](const MessageDialog& dialog) {
        return dialog.Title == QStringLiteral("second") ? int(MessageDialog::AlternatePressed)
                                                        : int(MessageDialog::CancelPressed);
    });
    const QString folder = QDir::homePath() + QStringLiteral("/listed");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile(folder + QStringLiteral("/a.txt")).open(QIODevice::WriteOnly));

    // Settings by name, dialogs by id, listings by path, all in flight together; the listing
    // of a path that is no folder gets no answer and must not take the next listing's.
    const Json answers = value(QStringLiteral(R"((async () => {
        await Promise.all([
          client.call("internal_settingWrite", {name: "a", value: "1"}),
          client.call("internal_settingWrite", {name: "b", value: "2"})]);
        const listing = (path, timeout) => client.call("internal_directoryListing", {path}, {timeout})
            .then((answer) => answer.children.map((child) => child.name), (error) => error.message);
        const [b, a, first, second, missing, listed] = await Promise.all([
          client.call("internal_settingRead", {name: "b", value: ""}),
          client.call("INTERNAL_SETTINGREAD", {name: "a", value: ""}),
          client.call("internal_messageDialog", {title: "first"}),
          client.call("internal_messageDialog", {title: "second", alternateButton: {caption: "Other"}}),
          listing(%1 + "/a.txt", 1500),
          listing(%1, 10000)]);
        return {b, a, buttons: [first.button, second.button], distinctIds: first.id !== second.id,
                missing, listed};
      })())")
                                   .arg(ScriptText(folder)));
    EXPECT_EQ(answers["b"], Json::parse(R"({"name": "b", "value": "2"})"));
    EXPECT_EQ(answers["a"], Json::parse(R"({"name": "a", "value": "1"})"));
    EXPECT_EQ(answers["buttons"], Json::parse("[1, 2]"));
    EXPECT_EQ(answers["distinctIds"], true);
    EXPECT_EQ(answers["missing"],
              "TessavinBundle: no answer from the host for internal_directoryListing within 1.5 s");
    EXPECT_EQ(answers["listed"], Json::parse(R"(["a.txt"])"));
}

TEST_F(PageClientTest, HandlersSeeTheApplicationsMessagesAndItsAnswers) {
    auto view = openClientPage();
    view->SendMessage(QStringLiteral("progress"), Json{{"step", 1}});
    view->SendMessage(QStringLiteral("other"), Json::array({1, 2}));
    ASSERT_EQ(value(QStringLiteral("(async () => { while (seen.all.length < 2)"
                                   " await new Promise((r) => setTimeout(r, 20)); return seen; })()")),
              Json::parse(R"({"progress": [{"name": "progress", "data": {"step": 1}}],
                              "all": ["progress", "other"]})"));

    // A method of the host application answered by a message of its name; a removed handler
    // hears nothing more.
    value(QStringLiteral(
        "(stopProgress(), window.echoed = client.call('echo', {n: 7}, {answer: true}), true)"));
    ASSERT_TRUE(WaitFor([&] { return !view->MessagesReceived.empty(); }));
    EXPECT_EQ(view->MessagesReceived.front().first, QStringLiteral("echo"));
    view->SendMessage(QStringLiteral("progress"), Json{{"step", 2}});
    view->SendMessage(QStringLiteral("echo"), Json{{"n", 8}});
    EXPECT_EQ(value(QStringLiteral("echoed")), Json::parse(R"({"n": 8})"));
    EXPECT_EQ(value(QStringLiteral("seen.progress.length")), 1);
    EXPECT_EQ(value(QStringLiteral("seen.all")), Json::parse(R"(["progress", "other", "progress", "echo"])"));
}

TEST_F(PageClientTest, FailuresRejectWithClearErrors) {
    auto view = openClientPage();
    const struct {
        const char* expression;
        const char* error;
    } cases[] = {
        {"client.call('nobody', {}, {answer: true, timeout: 300})",
         "TessavinBundle: no answer from the host for nobody within 0.3 s"},
        {"client.call('internal_settingRead', {name: 'x'})",
         "TessavinBundle: internal_settingRead needs \"value\""},
        {"client.call('internal_quit', [])",
         "TessavinBundle: the parameters of internal_quit must be an object"},
        {"client.call('')", "TessavinBundle: the method name must be a non-empty text"},
        {"new kit.Client({tokenPath: '/bundle/none', sessionId: 'other'}).call('internal_windowChanged', "
         "{value: "
         "true})",
         "TessavinBundle: could not get an auth token from the child (HTTP 404)"},
    };
    for (const auto& c : cases) {
        const Json result = outcome(QString::fromUtf8(c.expression));
        EXPECT_EQ(result, (Json{{"ok", false}, {"error", c.error}})) << c.expression;
    }
    EXPECT_FALSE(view->IsModified()); // the call without a token never reached the host

    // The host's answer in place of one it could not queue fails the call it stands for.
    {
        MessageDialog::PresenterOverride presenter([&](const MessageDialog&) {
            view->SendMessage(
                QStringLiteral("internal_messageDialog"),
                Json{{"result", false}, {"errorMessage", "the application is not reading its messages"}});
            return int(MessageDialog::CancelPressed);
        });
        EXPECT_EQ(outcome(QStringLiteral("client.call('internal_messageDialog', {title: 'queued'})")),
                  (Json{{"ok", false},
                        {"error",
                         "TessavinBundle: internal_messageDialog failed: the application is not reading its "
                         "messages"}}));
    }
    // A method without an answer resolves with null once the host has handled it.
    EXPECT_EQ(outcome(QStringLiteral("client.call('internal_windowChanged', {value: true})")),
              (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(view->IsModified());
}

// The host's own file rows are known to the client: it waits for their answers, matched by path,
// and refuses a call without a path before it leaves.
TEST_F(PageClientTest, TheHostsOwnFileRowsAreAnsweredThroughTheClient) {
    auto view = openClientPage();
    const QString folder = QDir::homePath() + QStringLiteral("/notes/2026");
    const Json answers = value(QStringLiteral(R"((async () => {
        const made = await client.call("internal_makeFolder", {path: "{home}/notes/2026"});
        const [missing, there] = await Promise.all([
          client.call("internal_pathInfo", {path: "{home}/notes/none"}),
          client.call("internal_pathInfo", {path: "{home}/notes/2026"})]);
        return {made, missing: missing.exists, there: there.type};
      })())"));
    EXPECT_EQ(answers["made"],
              (Json{{"result", true}, {"path", "{home}/notes/2026"}, {"actualPath", folder.toStdString()}}));
    EXPECT_EQ(answers["missing"], false);
    EXPECT_EQ(answers["there"], "folder");
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(outcome(QStringLiteral("client.call('internal_pathInfo', {})")),
              (Json{{"ok", false}, {"error", "TessavinBundle: internal_pathInfo needs \"path\""}}));
}

TEST_F(PageClientTest, DecodeBase64GivesTheBytesOfAFileReadAndRefusesWhatIsNotBase64) {
    auto view = openClientPage();
    // Every byte value, long enough for many of the host's 76-character lines.
    QByteArray bytes;
    for (int i = 0; i < 3001; ++i)
        bytes.append(char((i * 7) % 256));
    const QString file = homeFile(QStringLiteral("bytes.bin"), bytes);

    const Json read = value(QStringLiteral(R"((async () => {
        const answer = await client.call("internal_fileRead", {path: %1});
        return {lines: answer.data.includes("\n"), bytes: Array.from(kit.decodeBase64(answer.data))};
      })())")
                                .arg(ScriptText(file)));
    EXPECT_EQ(read["lines"], true);
    std::vector<int> expected;
    for (const char c : bytes)
        expected.push_back(quint8(c));
    EXPECT_EQ(read["bytes"].get<std::vector<int>>(), expected);

    const Json table = value(QStringLiteral(R"((() => {
        const decode = (text) => { try { return Array.from(kit.decodeBase64(text)); } catch (e) { return e.message; } };
        return ["", "Zg==", "Zm8=", "Zm9v", "Zm9vYg", "Zm9v\r\nYmFy\n", "-_8=", kit.encodeBase64("Grüße"),
                "Z", "Zm9v!", "Zg=a", "Zm9v\u00e9"].map(decode);
      })())"));
    EXPECT_EQ(table, Json::parse(R"([[], [102], [102, 111], [102, 111, 111], [102, 111, 111, 98],
        [102, 111, 111, 98, 97, 114], [251, 255], [71, 114, 195, 188, 195, 159, 101],
        "TessavinBundle: not Base64: the text ends in the middle of a byte",
        "TessavinBundle: not Base64: \"!\" at 4", "TessavinBundle: not Base64: \"=\" at 2",
        "TessavinBundle: not Base64: \"é\" at 4"])"));
}

// A call may ask for the answer's Base64 as bytes. A large answer is then decoded from the
// fetched bytes; every other text in it, and every answer of a call that did not ask, stays a
// text; what is not plain Base64 goes the careful way and fails as decodeBase64 does.
TEST_F(PageClientTest, ACallForBytesGetsTheAnswersBase64DecodedAndEveryOtherTakerTexts) {
    auto view = openClientPage();
    const auto pattern = [](qsizetype size, int step) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = char((i * step + i / 1009) % 256);
        return bytes;
    };
    const QByteArray large = pattern((2 << 20) + 2, 131), other = pattern((2 << 20) + 1, 17),
                     small = pattern(3001, 7);
    const QString largeFile = homeFile(QStringLiteral("large.bin"), large);
    const QString otherFile = homeFile(QStringLiteral("other.bin"), other);
    const QString smallFile = homeFile(QStringLiteral("small.bin"), small);
    const auto digest = [](const QByteArray& bytes) {
        return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
    };

    const Json reads = value(QStringLiteral(R"((async () => {
        const seen = [];
        const off = client.on("internal_fileRead", (data) => seen.push(data.data instanceof Uint8Array));
        performance.clearResourceTimings();
        const [large, other, small] = await Promise.all([
          client.call("internal_fileRead", {path: %1}, {bytes: true}),
          client.call("internal_fileRead", {path: %2}),
          client.call("internal_fileRead", {path: %3}, {bytes: true})]);
        off();
        const fetched = performance.getEntriesByType("resource").filter((e) => e.name.includes("/bundle/message/"));
        return {seen, fetched: fetched.length, otherIsText: typeof other.data === "string",
                large: await digest(large.data), other: await digest(kit.decodeBase64(other.data)),
                small: await digest(small.data)};
      })())")
                                 .arg(ScriptText(largeFile), ScriptText(otherFile), ScriptText(smallFile)));
    EXPECT_EQ(reads["seen"], Json::parse("[true, false, true]"));
    EXPECT_EQ(reads["fetched"], 2);
    EXPECT_EQ(reads["otherIsText"], true);
    EXPECT_EQ(reads["large"], digest(large));
    EXPECT_EQ(reads["other"], digest(other));
    EXPECT_EQ(reads["small"], digest(small));

    // Messages of the application, each over the size that is fetched, answering calls for
    // bytes: Base64 that is not the host's form, long Base64 texts beside the answer's (one a
    // key), a long text that is not Base64, Base64 ending inside a byte.
    const QByteArray base64 = large.toBase64();
    const auto inLines = [](const QByteArray& text) {
        QByteArray lines;
        for (qsizetype at = 0; at < text.size(); at += 76)
            lines += text.mid(at, 76) + '\n';
        return lines;
    };
    const QByteArray lines = inLines(base64);
    QByteArray spaced;
    for (qsizetype at = 0; at < base64.size(); at += 1000)
        spaced += base64.mid(at, 1000) + ' ';
    const std::string text = lines.toStdString();
    QByteArray notBase64 = base64;
    notBase64[70000] = '!';
    // In the host's lines, far past the first pieces that are decoded in whole lines.
    QByteArray deepInLines = base64;
    deepInLines[1500000] = '!';
    deepInLines = inLines(deepInLines);
    const auto deepAt = deepInLines.indexOf('!');
    const struct {
        const char* name;
        Json data;
        Json expected;
    } cases[] = {
        {"spaced", Json{{"data", spaced.toStdString()}}, Json{{"data", digest(large)}}},
        {"beside",
         Json{{"note", text},
              {"data", "Zm9v"},
              {"quote", "a\"b\\"},
              {"list", Json::array({1, "x\\"})},
              {base64.toStdString(), 1}},
         Json{{"note", digest(lines)},
              {"data", digest("foo")},
              {"quote", "a\"b\\"},
              {"list", Json::array({1, "x\\"})},
              {base64.toStdString(), 1}}},
        {"notBase64", Json{{"data", notBase64.toStdString()}},
         Json{{"error", "TessavinBundle: not Base64: \"!\" at 70000"}}},
        {"deepInLines", Json{{"data", deepInLines.toStdString()}},
         Json{{"error", "TessavinBundle: not Base64: \"!\" at " + std::to_string(deepAt)}}},
        {"dangling", Json{{"data", inLines(base64.left(2000000)).toStdString() + "A"}},
         Json{{"error", "TessavinBundle: not Base64: the text ends in the middle of a byte"}}},
    };
    value(QStringLiteral(R"((window.answers = {}, window.heard = {},
        client.on("*", (data, name) => { heard[name] = typeof data.data; }), true))"));
    for (const auto& c : cases)
        value(QStringLiteral(
                  R"((window.answers[%1] = client.call(%1, {}, {answer: true, bytes: true, timeout: 0})
            .then(async (answer) => ({...answer, data: await digest(answer.data),
                                      ...(answer.note ? {note: await digest(new TextEncoder().encode(answer.note))} : {})}),
                  (error) => ({error: error.message})), true))")
                  .arg(ScriptText(QLatin1String(c.name))));
    ASSERT_TRUE(WaitFor([&] { return view->MessagesReceived.size() == std::size(cases); }));
    for (const auto& c : cases)
        view->SendMessage(QLatin1String(c.name), c.data);
    for (const auto& c : cases)
        EXPECT_EQ(value(QStringLiteral("answers[%1]").arg(ScriptText(QLatin1String(c.name)))), c.expected)
            << c.name;
    // Handlers take what the call took; where it failed, the text.
    EXPECT_EQ(value(QStringLiteral("heard")), Json::parse(R"({"spaced": "object", "beside": "object",
        "notBase64": "string", "deepInLines": "string", "dangling": "string"})"));
}

// Above 1 MiB the demo child announces a message and the client fetches it; what came after
// it on the stream waits for it. A long Base64 save goes into the request's text as it is.
TEST_F(PageClientTest, LargeAnswersAreFetchedInTheStreamsOrderAndLargeSavesArriveWhole) {
    auto view = openClientPage();
    QByteArray bytes((2 << 20) + 1, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + i / 977) % 256);
    const QString file = homeFile(QStringLiteral("large.bin"), bytes);
    const QString saved = QDir::homePath() + QStringLiteral("/saved.bin");

    const Json result = value(QStringLiteral(R"((async () => {
        const names = [];
        const off = client.on("*", (data, name) => names.push(name));
        performance.clearResourceTimings();
        const [read, setting] = await Promise.all([
          client.call("internal_fileRead", {path: %1}),
          client.call("internal_settingRead", {name: "after", value: "small"})]);
        off();
        const fetched = performance.getEntriesByType("resource").some((e) => e.name.includes("/bundle/message/"));
        const decoded = kit.decodeBase64(read.data);
        const saving = await client.call("internal_fileSave", {path: %2, data: kit.encodeBase64(decoded)});
        return {names, fetched, setting: setting.value, length: decoded.length, saved: saving.result};
      })())")
                                  .arg(ScriptText(file), ScriptText(saved)));
    EXPECT_EQ(result["names"], Json::parse(R"(["internal_fileRead", "internal_settingRead"])"));
    EXPECT_EQ(result["fetched"], true);
    EXPECT_EQ(result["setting"], "small");
    EXPECT_EQ(result["length"], bytes.size());
    EXPECT_EQ(result["saved"], true);
    QFile in(saved);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_TRUE(in.readAll() == bytes);
}

} // namespace
