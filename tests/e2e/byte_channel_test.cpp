// The file channel as a child's page meets it: the page client's readFile, fileURL and saveFile
// in the real web engine, on the real demo child and host, files on a temporary disk; and what
// the channel refuses to others (another origin, no or another launch's secret).
#include <gtest/gtest.h>

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QUrl>

#include <atomic>

#include <sys/stat.h>
#include <unistd.h>

#include "bridge_fixture.h"
#include "files/byte_channel.h"
#include "totp/auth_token.h"
#include "totp/totp.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// SetUp waits for the window title to equal this text, which is how it knows the child serves the
// client fixture it copied over index.html, not the bridge fixture.
const QString ClientTitle = QStringLiteral("Client fixture");

// Bytes that differ at every offset that matters: a range read from the wrong place shows.
QByteArray patterned(qsizetype size) {
    // Uninitialized is enough because the loop writes every byte. Byte i is (7i + i/251) mod 256:
    // byte 1 is 7, and byte 251 is (1757 + 1) mod 256 = 222. The i/251 term stops the pattern
    // repeating every 256 bytes, since byte 256 is 1 where byte 0 is 0. The page script in
    // SavesFromEveryKindOfData builds its data with the same formula, so patterned(size) is what
    // its saved files must hold.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// Hex text of the SHA-256. The tests compare it as a string with the digests the page reports, and
// with the digests of files on disk.
QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A file that cannot be opened yields "<unreadable>" rather than an empty array, so it never
// passes for an empty or unchanged file.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Leftover partial files of a save match ".*.part". QDir::Hidden is needed because the names start
// with a dot. The tests require this list to be empty once a save has ended, succeeded or not.
QStringList hiddenParts(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
}

// Counts the preflights the channel answers, from its debug line (written on its connections'
// threads), while it lives.
class PreflightCount {
public:
    // Zeroes the shared count, turns on the channel's debug category so the counted line is
    // written at all, and installs capture while keeping the handler it replaces.
    PreflightCount() {
        answered = 0;
        QLoggingCategory::setFilterRules(QStringLiteral("tessavinbundle.files.debug=true"));
        previous = qInstallMessageHandler(capture);
    }
    // Puts the earlier handler back and switches the debug category off again, so later tests log
    // as before.
    ~PreflightCount() {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QStringLiteral("tessavinbundle.files.debug=false"));
    }
    int Answered() const { return answered; }

private:
    // The counted line is swallowed. Other debug lines are dropped, and warnings and worse still
    // reach the earlier handler, so real failures stay visible.
    static void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (message == QLatin1String("File channel: answered a preflight")) {
            ++answered;
            return;
        }
        if (type != QtDebugMsg)
            previous(type, context, message);
    }
    // Static because a message handler is a plain function with no object to reach, so two live
    // instances would share one count. Atomic because capture runs on the channel's connection
    // threads.
    static inline std::atomic<int> answered{0};
    static inline QtMessageHandler previous = nullptr;
};

// The bool parameter becomes Project().Secure, so every test below runs once plain and once
// secure.
class ByteChannelTest : public BridgeTest, public ::testing::WithParamInterface<bool> {
protected:
    // index.html must be replaced before the view is made, because the view starts the child,
    // which serves that page. The wait allows up to 30 s for the first ready signal and the client
    // fixture's title. The typeof check fails early if the page's client library did not load.
    // folder is where the tests expect "{home}" in page paths to land, as the actual paths they
    // compare show.
    void SetUp() override {
        BridgeTest::SetUp();
        const QString index = applicationFolder() + QStringLiteral("/www/index.html");
        QFile::remove(index);
        ASSERT_TRUE(QFile::copy(fixture(QStringLiteral("client_page.html")), index));
        const bool secure = GetParam();
        view = std::make_unique<RecordingView>(resources(), [secure](RecordingView& v) {
            v.Project().BundleID = BundleIdentifier;
            v.Project().ExecutableName = ChildName;
            v.Project().Secure = secure;
        });
        ASSERT_TRUE(
            WaitFor([&] { return view->ReadyCount > 0 && view->windowTitle() == ClientTitle; }, 30000));
        page = view->Viewer()->page();
        ASSERT_EQ(value(QStringLiteral("typeof window.kit.readFile")), "function");
        folder = QDir::homePath();
    }
    // Every test must end with no error shown to the user; the view is then destroyed, which
    // closes the window.
    void TearDown() override {
        EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty())
            << TestApplication::Instance()->ShownErrors.join(QLatin1Char('\n')).toStdString();
        view.reset();
    }

    // The default wait is a full minute, because several evaluations move many megabytes through
    // the engine.
    Json value(const QString& expression, int timeoutMs = 60000) {
        return PageValue(page, expression, timeoutMs);
    }

    // A failed write is recorded with EXPECT rather than ASSERT, so the test goes on and fails
    // later on content. The path is returned for comparison with the actual paths the host
    // reports.
    QString homeFile(const QString& name, const QByteArray& bytes) const {
        const QString path = folder + QLatin1Char('/') + name;
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size()) << path.toStdString();
        return path;
    }

    // The channel's {origin, secret} as the page has it, for the token its requests carry.
    Json offer() {
        return value(QStringLiteral("(async () => TessavinBundle.fileChannel(await client.token()))()"));
    }

    std::unique_ptr<RecordingView> view;
    QString folder;
};

TEST_P(ByteChannelTest, ReadsWholeFilesAndRanges) {
    // 3 MiB + 17 = 3145745 bytes. The size is not a round number, and it is large enough that
    // progress must arrive in more than one step.
    const QByteArray bytes = patterned(3 * 1024 * 1024 + 17);
    const QString path = homeFile(QStringLiteral("ranged.bin"), bytes);
    // "{home}" stays literal in the script; the host expands it. The actual-path header arrives
    // URI-encoded and is decoded before it is compared with the absolute path.
    const Json whole = value(QStringLiteral(R"((async () => {
        const progress = [];
        const response = await kit.readFile("{home}/ranged.bin", {onProgress: (p) => progress.push(p)});
        const bytes = await response.arrayBuffer();
        return {status: response.status, digest: await digest(bytes), length: bytes.byteLength,
                last: progress[progress.length - 1], steps: progress.length,
                type: response.headers.get("Content-Type"),
                actual: decodeURIComponent(response.headers.get("X-TessavinBundle-Actual-Path"))};
      })())"));
    EXPECT_EQ(whole["status"], 200);
    EXPECT_EQ(whole["length"], bytes.size());
    EXPECT_EQ(whole["digest"], sha256(bytes).toStdString());
    EXPECT_EQ(whole["last"]["loaded"], bytes.size());
    EXPECT_EQ(whole["last"]["total"], bytes.size());
    EXPECT_GT(whole["steps"].get<int>(), 1) << "progress comes as the bytes come";
    // The reported path must be the expanded one, folder + "/ranged.bin", not the macro the page
    // gave.
    EXPECT_EQ(whole["actual"], path.toStdString());

    // First, middle and last bytes, an open end, and ranges that start past the end.
    const Json ranges = value(QStringLiteral(R"((async () => {
        const part = async (range) => {
          try {
            const response = await kit.readFile("{home}/ranged.bin", {range});
            return {status: response.status, range: response.headers.get("Content-Range"),
                    digest: await digest(await response.arrayBuffer())};
          } catch (error) {
            return {status: error.status, error: error.message};
          }
        };
        return [await part({start: 0, end: 10}), await part({start: 1500000, end: 1600001}),
                await part({suffix: 5}), await part({start: 3145000}),
                await part({start: 3145745}), await part({start: 99999999, end: 100000000})];
      })())"));
    // Six answers come back even for refused ranges, because part() turns a thrown error into
    // {status, error}.
    ASSERT_EQ(ranges.size(), 6u) << ranges.dump();
    const qsizetype size = bytes.size();
    // Inclusive bounds, as Content-Range writes them. The page's end is exclusive: {start: 0, end:
    // 10} gives bytes 0-9, and {start: 1500000, end: 1600001} gives 1500000-1600000. {suffix: 5}
    // gives the last five, 3145740-3145744, and {start: 3145000} with no end runs to byte 3145744.
    const struct {
        qint64 First, Last;
    } expected[] = {{0, 9}, {1500000, 1600000}, {size - 5, size - 1}, {3145000, size - 1}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ranges[i]["status"], 206);
        EXPECT_EQ(ranges[i]["range"], QStringLiteral("bytes %1-%2/%3")
                                          .arg(expected[i].First)
                                          .arg(expected[i].Last)
                                          .arg(size)
                                          .toStdString());
        // mid takes Last - First + 1 bytes because both bounds are inclusive, so the first case
        // checks 10 bytes.
        EXPECT_EQ(
            ranges[i]["digest"],
            sha256(bytes.mid(expected[i].First, expected[i].Last - expected[i].First + 1)).toStdString());
    }
    // Start 3145745 equals the size and start 99999999 lies far beyond it; both must be refused
    // with 416 and a "past the end" message, never answered empty.
    for (size_t i = 4; i < 6; ++i) {
        EXPECT_EQ(ranges[i]["status"], 416) << ranges[i].dump();
        EXPECT_NE(ranges[i]["error"].get<std::string>().find("past the end"), std::string::npos);
    }
}

TEST_P(ByteChannelTest, AMediaElementSeeksThroughATicket) {
    // A minute of 16-bit stereo sound at 44.1 kHz: some 10 MB, which the engine reads in ranges.
    const int rate = 44100, channels = 2, seconds = 60;
    // 44100 × 2 channels × 2 bytes × 60 s = 10,584,000 bytes of samples.
    const quint32 dataBytes = quint32(rate * channels * 2 * seconds);
    QByteArray wave;
    auto put32 = [&](quint32 v) { wave.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](quint16 v) { wave.append(reinterpret_cast<const char*>(&v), 2); };
    wave.append("RIFF");
    // The RIFF size counts what follows its own 8-byte header: 4 for "WAVE", 24 for the fmt chunk
    // and 8 for the data chunk header, 36 in all, then the samples.
    put32(36 + dataBytes);
    wave.append("WAVEfmt ");
    // fmt chunk of 16 bytes: format 1 (PCM), channels, sample rate, byte rate 176,400, block size
    // 4, 16 bits per sample.
    put32(16);
    put16(1);
    put16(quint16(channels));
    put32(quint32(rate));
    put32(quint32(rate * channels * 2));
    put16(quint16(channels * 2));
    put16(16);
    wave.append("data");
    put32(dataBytes);
    // The samples are silence; only the length matters for duration and seeking.
    wave.append(QByteArray(qsizetype(dataBytes), '\0'));
    homeFile(QStringLiteral("sound.wav"), wave);

    const Json seeked = value(QStringLiteral(R"((async () => {
        const ticket = await kit.fileURL("{home}/sound.wav");
        const audio = new Audio();
        audio.preload = "auto";
        audio.src = ticket.url;
        await new Promise((resolve, reject) => {
          audio.addEventListener("loadedmetadata", resolve, {once: true});
          audio.addEventListener("error", () => reject(new Error("media error " + audio.error.code)), {once: true});
        });
        const duration = audio.duration;
        audio.currentTime = 45;
        await new Promise((resolve) => audio.addEventListener("seeked", resolve, {once: true}));
        const at = audio.currentTime;
        const before = await fetch(ticket.url, {headers: {Range: "bytes=0-3"}});
        const head = await before.text();
        await ticket.revoke();
        const after = await fetch(ticket.url);
        return {duration, at, head, beforeStatus: before.status, afterStatus: after.status,
                noSecret: !ticket.url.includes((await TessavinBundle.fileChannel(await client.token())).secret)};
      })())"));
    // The expected duration follows from the header: 10,584,000 / 176,400 = 60 s. A seek to 45 s
    // lands near byte 44 + 45 × 176,400 = 7,938,044.
    EXPECT_NEAR(seeked["duration"].get<double>(), seconds, 0.1) << seeked.dump();
    EXPECT_NEAR(seeked["at"].get<double>(), 45, 0.1);
    EXPECT_EQ(seeked["beforeStatus"], 206);
    EXPECT_EQ(seeked["head"], "RIFF");
    EXPECT_EQ(seeked["afterStatus"], 404) << "a revoked ticket reads nothing";
    EXPECT_EQ(seeked["noSecret"], true);
}

TEST_P(ByteChannelTest, SavesFromEveryKindOfData) {
    // Past one piece of the client's, so that pieces join; a view into a larger buffer sends
    // only its own bytes.
    const qsizetype size = 9 * 1024 * 1024 + 3;
    // arg(size) fills %1 with 9437187. The stream enqueues slices of 1000003 bytes: nine full ones
    // and a last of 437160, so pieces of odd sizes must join.
    const Json saved = value(QStringLiteral(R"((async () => {
        const size = %1;
        const make = () => { const b = new Uint8Array(size); for (let i = 0; i < size; i++) b[i] = (i * 7 + Math.floor(i / 251)) & 255; return b; };
        const bytes = make();
        const wider = new Uint8Array(size + 20); wider.set(bytes, 10);
        const stream = new ReadableStream({
          start(controller) {
            for (let at = 0; at < size; at += 1000003) controller.enqueue(bytes.slice(at, at + 1000003));
            controller.close();
          }});
        const results = {};
        const progress = [];
        results.blob = await kit.saveFile("{home}/blob.bin", new Blob([bytes]), {onProgress: (p) => progress.push(p)});
        results.buffer = await kit.saveFile("{home}/buffer.bin", bytes.buffer);
        results.view = await kit.saveFile("{home}/view.bin", wider.subarray(10, 10 + size));
        results.stream = await kit.saveFile("{home}/stream.bin", stream);
        results.empty = await kit.saveFile("{home}/empty.bin", new Uint8Array(0));
        results.progress = progress;
        return results;
      })())")
                                 .arg(size));
    const QByteArray expected = patterned(size);
    // The four non-empty saves must each report success, the full length and the expanded path,
    // and leave bytes identical to patterned(size). The view save proves only its own 9437187
    // bytes went, not the wider buffer's 20 extra.
    for (const char* name : {"blob", "buffer", "view", "stream"}) {
        SCOPED_TRACE(name);
        const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".bin");
        EXPECT_EQ(saved[name]["result"], true) << saved.dump();
        EXPECT_EQ(saved[name]["length"], size);
        EXPECT_EQ(saved[name]["actualPath"], path.toStdString());
        EXPECT_EQ(sha256(contentOf(path)), sha256(expected));
    }
    // The empty save is checked by reported length and file size only.
    EXPECT_EQ(saved["empty"]["length"], 0);
    EXPECT_EQ(QFileInfo(folder + QStringLiteral("/empty.bin")).size(), 0);
    // As the host writes: rising, the last at the whole size.
    ASSERT_GE(saved["progress"].size(), 2u) << saved["progress"].dump();
    for (size_t i = 1; i < saved["progress"].size(); ++i)
        EXPECT_GT(saved["progress"][i]["loaded"], saved["progress"][i - 1]["loaded"]);
    EXPECT_EQ(saved["progress"].back()["loaded"], size);
    EXPECT_EQ(saved["progress"].back()["total"], size);
    // No partial file may remain after saves that succeeded.
    EXPECT_TRUE(hiddenParts(folder).isEmpty()) << hiddenParts(folder).join(QLatin1Char(' ')).toStdString();
}

TEST_P(ByteChannelTest, ACancelledSaveLeavesTheTargetAsItWas) {
    // The target exists with known content before the cancelled save, so any overwrite or
    // truncation shows.
    const QString target = homeFile(QStringLiteral("kept.txt"), "the old content");
    // The 40 MiB blob is zeros. The abort fires on the first progress report, so it lands while
    // pieces are still being sent and the save must reject with AbortError.
    const Json cancelled = value(QStringLiteral(R"((async () => {
        const controller = new AbortController();
        const data = new Blob([new Uint8Array(40 << 20)]);
        let pieces = 0;
        try {
          await kit.saveFile("{home}/kept.txt", data, {signal: controller.signal,
                                                      onProgress: () => { if (++pieces === 1) controller.abort(); }});
          return {saved: true};
        } catch (error) {
          return {name: error.name, pieces};
        }
      })())"));
    EXPECT_EQ(cancelled["name"], "AbortError") << cancelled.dump();
    EXPECT_EQ(contentOf(target), QByteArray("the old content"));
    // A piece under way when the page cancelled is dropped once the host sees its connection end.
    EXPECT_TRUE(WaitFor([&] { return hiddenParts(folder).isEmpty(); }, 10000))
        << hiddenParts(folder).join(QLatin1Char(' ')).toStdString();
}

TEST_P(ByteChannelTest, AFileThatChangesWhileItIsReadFailsTheRead) {
    // Sparse: large enough that the host is still sending when the file changes.
    for (const qint64 change : {qint64(1) << 20, qint64(600) << 20}) {
        SCOPED_TRACE(change);
        const QString path = folder + QStringLiteral("/changing.bin");
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_TRUE(file.resize(qint64(512) << 20));
        }
        // The read starts and takes its first bytes; then the file changes under it.
        ASSERT_EQ(value(QStringLiteral(R"((async () => {
            const response = await kit.readFile("{home}/changing.bin");
            window.changing = {reader: response.body.getReader(), total: Number(response.headers.get("Content-Length"))};
            const first = await changing.reader.read();
            return !first.done;
          })())")),
                  true);
        // The truncate runs between the two evaluations, after the first piece has arrived and
        // before the rest is drained.
        ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), off_t(change)), 0);
        const Json outcome = value(QStringLiteral(R"((async () => {
            let loaded = 0;
            try {
              for (;;) {
                const {done, value} = await changing.reader.read();
                if (done) return {completed: true, loaded};
                loaded += value.byteLength;
              }
            } catch (error) {
              return {error: error.message, loaded};
            }
          })())"));
        // The read must not end normally; the stream must error with a message containing "cut
        // short", whichever way the size changed.
        EXPECT_FALSE(outcome.contains("completed")) << outcome.dump();
        EXPECT_NE(outcome.value("error", std::string()).find("cut short"), std::string::npos)
            << outcome.dump();
    }
}

TEST_P(ByteChannelTest, PathsAreRefusedAsTheFileServicesRefuseThem) {
    ASSERT_TRUE(QDir(folder).mkpath(QStringLiteral("a folder")));
    const QString fifo = folder + QStringLiteral("/pipe");
    // A named pipe is a path that exists but is not a regular file; the read and save cases on it
    // expect EINVAL.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Each case records status, errorNumber and errorMessage. Checks the host makes before any
    // system call (NUL, an unknown macro, "..") carry no errorNumber. noSpace bypasses the client
    // and posts straight to the channel with a declared size of 2^62, which must be refused with
    // 507 before any body is sent.
    const Json refused = value(QStringLiteral(R"((async () => {
        const outcome = (promise) => promise.then(() => ({ok: true}),
            (error) => ({status: error.status, errorNumber: error.errorNumber ?? null, errorMessage: error.errorMessage}));
        return {
          missing: await outcome(kit.readFile("{home}/missing.bin")),
          folder: await outcome(kit.readFile("{home}/a folder")),
          pipe: await outcome(kit.readFile("{home}/pipe")),
          nul: await outcome(kit.readFile("{home}/a\u0000b")),
          macro: await outcome(kit.readFile("{library}/x")),
          nothing: await outcome(kit.readFile("..")),
          saveNoFolder: await outcome(kit.saveFile("{home}/no such folder/x.bin", new Uint8Array(3))),
          savePipe: await outcome(kit.saveFile("{home}/pipe", new Uint8Array(3))),
          ticketMissing: await outcome(kit.fileURL("{home}/missing.bin")),
          // A save larger than the disk's free space is refused before a byte is sent.
          noSpace: await (async () => {
            const {origin, secret} = await TessavinBundle.fileChannel(await client.token());
            const response = await fetch(origin + "/save?path=" + encodeURIComponent("{home}/huge.bin"), {
              method: "POST", headers: {"X-TessavinBundle-Secret": secret, "X-TessavinBundle-Size": String(2 ** 62)}});
            const answer = await response.json();
            return {status: response.status, errorNumber: answer.errorNumber, errorMessage: answer.errorMessage};
          })(),
        };
      })())"));
    const auto expect = [&](const char* key, int status, std::optional<int> number,
                            const std::string& message) {
        SCOPED_TRACE(key);
        EXPECT_EQ(refused[key]["status"], status) << refused[key].dump();
        if (number)
            EXPECT_EQ(refused[key]["errorNumber"], *number);
        else
            EXPECT_TRUE(refused[key]["errorNumber"].is_null());
        EXPECT_EQ(refused[key]["errorMessage"], message);
    };
    expect("missing", 404, ENOENT, "No such file or directory");
    expect("folder", 400, EISDIR, "Is a directory");
    expect("pipe", 400, EINVAL,
           "Not a regular file (a named pipe); only regular files are read and written whole.");
    expect("nul", 400, std::nullopt, "The path contains a NUL character.");
    expect("macro", 400, std::nullopt, "The path macro {library} names no folder on this system.");
    expect("nothing", 400, std::nullopt, "The path names no file.");
    expect("saveNoFolder", 404, ENOENT, "No such file or directory");
    expect("savePipe", 400, EINVAL,
           "Not a regular file (a named pipe); only regular files are read and written whole.");
    expect("ticketMissing", 404, ENOENT, "No such file or directory");
    expect("noSpace", 507, ENOSPC, "No space left on device");
    // The refused huge save must leave neither the target nor a partial file behind.
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/huge.bin")));
    EXPECT_TRUE(hiddenParts(folder).isEmpty());
}

TEST_P(ByteChannelTest, TheOfferGoesOnlyWithTheTokenARequestCarries) {
    // The demo child takes a launch secret: the window's codes are keyed by it, and a token made
    // from the public bundle identifier is worth nothing.
    ASSERT_NE(
        ReadAll(applicationFolder() + QStringLiteral("/application.json")).indexOf("\"launchSecret\": true"),
        -1);
    // A current code made from the bundle identifier alone: well formed and in time, yet without
    // the launch secret it must be refused like the rest.
    const QString ofBundleIdentifier =
        EncodeAuthToken(TOTP(BundleIdentifier).Generate(QDateTime::currentDateTimeUtc()));
    const Json offers = value(QStringLiteral(R"((async () => {
        const ask = (token) => TessavinBundle.fileChannel(token);
        return {none: await TessavinBundle.fileChannel(), empty: await ask(""), number: await ask(303030),
                malformed: await ask("not a token"), stale: await ask("303030303030"),
                ofBundleIdentifier: await ask(%1), valid: await ask(await client.token())};
      })())")
                                  .arg(ScriptText(ofBundleIdentifier)));
    // Each refused token makes fileChannel resolve to null rather than reject, whether the token
    // is missing, empty, a number, malformed, stale or made without the launch secret.
    for (const char* refused : {"none", "empty", "number", "malformed", "stale", "ofBundleIdentifier"})
        EXPECT_TRUE(offers[refused].is_null()) << refused << ": " << offers.dump();
    ASSERT_TRUE(offers["valid"].is_object()) << offers.dump();
    // A valid offer carries a 64-character secret and an origin on the loopback address;
    // rfind(..., 0) == 0 tests that the string starts with it.
    EXPECT_EQ(offers["valid"]["secret"].get<std::string>().size(), 64u);
    EXPECT_EQ(offers["valid"]["origin"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
}

TEST_P(ByteChannelTest, OnlyTheChildsPagesWithTheLaunchSecretGetIn) {
    const QByteArray bytes = patterned(1000);
    homeFile(QStringLiteral("guarded.bin"), bytes);
    const Json channel = offer();
    ASSERT_TRUE(channel["secret"].is_string()) << channel.dump();
    const QUrl origin(QString::fromStdString(channel["origin"].get<std::string>()));
    const std::string secret = channel["secret"];
    const std::string siteOrigin = value(QStringLiteral("location.origin")).get<std::string>();
    // The path is percent-encoded: %7B and %7D are the braces of {home}, %2F the slash.
    const std::string route = "/read?path=%7Bhome%7D%2Fguarded.bin";

    // Another launch's secret: a second channel's.
    ByteChannel other;
    ASSERT_NE(other.Secret().toStdString(), secret);

    // Talks to the channel directly, outside the engine, so the test controls the Origin and Host
    // headers.
    httplib::Client client(origin.host().toStdString(), origin.port());
    // Each case sends the page's origin and secret with one thing wrong. The foreign Host case
    // must be refused even with the right origin and secret.
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"the page's own", {{"Origin", siteOrigin}, {ByteChannel::SecretHeader, secret}}, 200},
        {"another origin", {{"Origin", "https://example.com"}, {ByteChannel::SecretHeader, secret}}, 403},
        {"no origin at all", {{ByteChannel::SecretHeader, secret}}, 403},
        {"no secret", {{"Origin", siteOrigin}}, 401},
        {"another launch's secret",
         {{"Origin", siteOrigin}, {ByteChannel::SecretHeader, other.Secret().toStdString()}},
         401},
        {"another host name",
         {{"Origin", siteOrigin}, {ByteChannel::SecretHeader, secret}, {"Host", "rebound.example:80"}},
         403},
    };
    // Only the 200 case may carry the file's bytes. Refusals are checked to contain none of its
    // first 100 bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = client.Get(route, c.headers);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(answer->body, bytes.toStdString());
            EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), siteOrigin);
        } else {
            EXPECT_EQ(answer->body.find(bytes.left(100).toStdString()), std::string::npos);
            // The page's own origin may read why it was refused; no other may read anything.
            EXPECT_EQ(answer->has_header("Access-Control-Allow-Origin"), c.status == 401);
        }
    }
    // A preflight of another site is refused; the page's own is answered for its origin alone.
    const auto foreign =
        client.Options(route, {{"Origin", "https://example.com"}, {"Access-Control-Request-Method", "GET"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    // The page itself gets nothing without the secret, and the secret only from the bridge.
    const Json bare = value(QStringLiteral(R"((async () => {
        const {origin} = await TessavinBundle.fileChannel(await client.token());
        const response = await fetch(origin + "/read?path=%7Bhome%7D%2Fguarded.bin");
        return response.status;
      })())"));
    EXPECT_EQ(bare, 401);
}

// The engine keeps the channel's answer to a preflight for as long as the answer allows: a
// page's requests after the first go without one each (a preflight cost a 1 MiB read a third
// of its time).
TEST_P(ByteChannelTest, RequestsAfterTheFirstGoWithoutAPreflightOfTheirOwn) {
    const QByteArray bytes = patterned(4096);
    homeFile(QStringLiteral("again.bin"), bytes);
    // The counter lives for the reads below and restores logging at the end of the test.
    const PreflightCount preflights;
    // Four reads of the same file, one after another, must each match the written bytes.
    const Json digests = value(QStringLiteral(R"((async () => {
        const digests = [];
        for (let i = 0; i < 4; i++)
          digests.push(await digest(await (await kit.readFile("{home}/again.bin")).arrayBuffer()));
        return digests;
      })())"));
    ASSERT_EQ(digests.size(), 4u) << digests.dump();
    for (const Json& each : digests)
        EXPECT_EQ(each, sha256(bytes).toStdString());
    // At most one preflight is allowed for all four reads; zero also passes.
    EXPECT_LE(preflights.Answered(), 1);
}

TEST_P(ByteChannelTest, AStreamedSaveTakesTheSecretInItsOpeningAndCommitsOnlyWhatCame) {
    // Each exchange opens a fresh socket, sends its messages once it is open, and collects every
    // JSON answer until the host closes. The all-zero secret has the length of a real one.
    // bytesFirst sends data before any opening.
    const Json outcomes = value(QStringLiteral(R"((async () => {
        const {origin, secret} = await TessavinBundle.fileChannel(await client.token());
        // Sends the messages in order once open; resolves with what the host said before it closed.
        const exchange = (messages) => new Promise((resolve) => {
          const socket = new WebSocket(origin.replace(/^http/, "ws") + "/save-stream");
          const heard = [];
          socket.onopen = () => messages.forEach((m) => socket.send(m));
          socket.onmessage = (event) => heard.push(JSON.parse(event.data));
          socket.onclose = () => resolve(heard);
        });
        const opening = (given) => JSON.stringify({secret: given, path: "{home}/streamed.bin"});
        return {
          noSecret: await exchange([JSON.stringify({path: "{home}/streamed.bin"})]),
          otherSecret: await exchange([opening("0".repeat(64))]),
          bytesFirst: await exchange([new Uint8Array(3)]),
          short: await exchange([opening(secret), new Uint8Array(3), JSON.stringify({commit: true, length: 5})]),
        };
      })())"));
    // Every refused opening gets exactly one answer, a 401 with the same message, and then the
    // socket closes.
    for (const char* key : {"noSecret", "otherSecret", "bytesFirst"}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(outcomes[key].size(), 1u) << outcomes.dump();
        EXPECT_EQ(outcomes[key][0]["status"], 401);
        EXPECT_EQ(outcomes[key][0]["errorMessage"], "The request lacks the launch's secret.");
    }
    // Opened, then refused at the commit: three bytes came where five were promised.
    ASSERT_EQ(outcomes["short"].size(), 2u) << outcomes.dump();
    EXPECT_EQ(outcomes["short"][0]["written"], 0);
    EXPECT_EQ(outcomes["short"][1]["result"], false);
    EXPECT_NE(outcomes["short"][1]["errorMessage"].get<std::string>().find("after 3 of 5 bytes"),
              std::string::npos);
    // A refused commit creates no target, and its partial file is removed, which may take until
    // the host sees the socket end.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/streamed.bin")));
    EXPECT_TRUE(WaitFor([&] { return hiddenParts(folder).isEmpty(); }, 10000));

    // Another site's page never gets the socket: refused at the handshake, before any message.
    const Json channel = offer();
    const QUrl origin(QString::fromStdString(channel["origin"].get<std::string>()));
    httplib::Client client(origin.host().toStdString(), origin.port());
    // A WebSocket upgrade request of version 13; with a foreign Origin the channel must answer 403
    // instead of switching protocols.
    const httplib::Headers handshake = {{"Upgrade", "websocket"},
                                        {"Connection", "Upgrade"},
                                        {"Sec-WebSocket-Version", "13"},
                                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    httplib::Headers foreign = handshake;
    foreign.emplace("Origin", "https://example.com");
    const auto refused = client.Get("/save-stream", foreign);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
}

TEST_P(ByteChannelTest, TransfersRunSideBySide) {
    const QByteArray first = patterned(6 * 1024 * 1024);
    // The second file is base64 text of the pattern, cut to exactly 5 MiB, so its bytes differ
    // from the first file's and a mixed-up transfer shows.
    const QByteArray second = patterned(5 * 1024 * 1024 + 1).toBase64().left(5 * 1024 * 1024);
    homeFile(QStringLiteral("first.bin"), first);
    homeFile(QStringLiteral("second.bin"), second);
    // Two reads and a read piped into a save run at once through Promise.all. The copy streams the
    // first file's response body straight into saveFile.
    const Json both = value(QStringLiteral(R"((async () => {
        const read = async (path) => digest(await (await kit.readFile(path)).arrayBuffer());
        const [a, b, saved] = await Promise.all([
          read("{home}/first.bin"), read("{home}/second.bin"),
          kit.readFile("{home}/first.bin").then((r) => kit.saveFile("{home}/copy.bin", r.body))]);
        return {a, b, saved: saved.length};
      })())"));
    EXPECT_EQ(both["a"], sha256(first).toStdString());
    EXPECT_EQ(both["b"], sha256(second).toStdString());
    // The save reports the first file's full size, and the copy on disk must hash like the
    // original.
    EXPECT_EQ(both["saved"], first.size());
    EXPECT_EQ(sha256(contentOf(folder + QStringLiteral("/copy.bin"))), sha256(first));
}

// The name generator labels each run "Plain" or "Secure" after the parameter SetUp passes to
// Project().Secure.
INSTANTIATE_TEST_SUITE_P(PlainAndSecure, ByteChannelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });

} // namespace
