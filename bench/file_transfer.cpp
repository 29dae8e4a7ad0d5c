// The file services through the real bridge, each side by side with a command line tool doing
// the same work on the same machine:
//   read     a file of random bytes, from the page's call of "internal_fileRead" until the page
//            holds the bytes (the page client's call asked for bytes: it decodes the answer's
//            Base64), against coreutils' base64 encoding and decoding it;
//   save     Base64 text made in the page, from the call of "internal_fileSave" until its answer,
//            against base64 -d decoding the same amount; the host's part split into taking the
//            request's text from the page, decoding, and writing with fsync (from the host's
//            debug lines);
//   listing  a folder of many files, "internal_directoryListing" against find printing the
//            same attributes; each round split at the page's fetch of the answer, and the
//            host's own part (the answer's text built in this process) timed beside it.
//   bytes    the file channel (the page client's readFile and saveFile: no Base64, nothing
//            through the child) for the same file and for a large one (--large-gb, sparse):
//            a read into an ArrayBuffer (a large file: taken from the stream) against base64
//            encoding and decoding it and against cat from a warm cache, a 1 MiB range read from
//            the large file's middle, and a save with fsync against dd ... conv=fsync writing
//            the same number of bytes and against base64 -d; and, as the save's reference, the
//            engine's own download of the same bytes made into a Blob in the page
//            (QWebEnginePage::download of its blob: address into a file, synced), the fastest
//            way out of the page the engine has.
// For read and save the host process's peak memory is taken as well: its high-water mark is
// reset before every round, so the peak minus the resident size before the round is what the
// round cost the host. The host, the child and the web engine are the real ones; every file
// lives in a temporary folder that HOME and the XDG folders point into.
//
// Usage: tessavinbundle-bench-files [--size-mb N] [--rounds N] [--files N] [--list-rounds N]
//                                   [--large-gb N (0: none)] [--large-rounds N]
//                                   [--parts base64,listing,bytes]
// Prints one JSON line per service, then one with the goals met or missed; exits with 1 when a
// round fails or a check of the bytes does not hold.

#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>

#include <unistd.h>

#include "bundle/application.h"
#include "bundle/page_downloads.h"
#include "bundle/view.h"
#include "files/directory_listing.h"

namespace {

using namespace TessavinBundle;

constexpr qint64 MiB = qint64(1) << 20;
// Generous bounds: a round of 100 MB takes seconds, base64 over the 4 GiB file of the channel's
// rounds a minute on a busy machine; only a hang comes near these.
constexpr int CommandLimitMs = 600000;
constexpr int PageScriptLimitMs = 300000;
constexpr int WholeRunLimitMs = 3600000;
// How long the page waits for an answer once the host has taken the call.
constexpr int AnswerLimitMs = 120000;

// The temporary folder, removed on the way out of a failed run as well: it holds large files.
QTemporaryDir* temporaryFolder = nullptr;

// Ends the run at once: a failed round leaves nothing worth measuring. The child and the web
// engine's processes end with the host.
[[noreturn]] void fail(const QString& why) {
    std::fprintf(stderr, "file benchmark failed: %s\n", qPrintable(why));
    std::fflush(stderr);
    if (temporaryFolder)
        temporaryFolder->remove();
    std::_Exit(1);
}

// --- The host's memory ---------------------------------------------------------------------

qint64 statusKiB(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        fail(QStringLiteral("/proc/self/status cannot be read"));
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    fail(QStringLiteral("/proc/self/status has no %1").arg(QLatin1String(key)));
}

// Resets the high-water mark to the present resident size and returns that size (KiB).
qint64 resetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (!refs.open(QIODevice::WriteOnly) || refs.write("5") != 1)
        fail(QStringLiteral("the peak memory cannot be reset through /proc/self/clear_refs"));
    refs.close();
    return statusKiB("VmRSS");
}

// --- Files and commands --------------------------------------------------------------------

void writeRandomFile(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("cannot create %1: %2").arg(path, file.errorString()));
    // Written a piece at a time, so the host holds no copy that would stand in its baseline.
    QByteArray piece(MiB, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        const qint64 take = std::min(left, MiB);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(piece.data()), MiB / 4);
        if (file.write(piece.constData(), take) != take)
            fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        left -= take;
    }
}

QByteArray fileDigest(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        fail(QStringLiteral("cannot read %1").arg(path));
    return hash.result().toHex();
}

// Runs a command with its standard output going to outputPath ("" for nowhere) and returns
// its wall time in milliseconds.
double timedCommand(const QString& program, const QStringList& arguments, const QString& outputPath = {}) {
    QProcess process;
    process.setStandardOutputFile(outputPath.isEmpty() ? QProcess::nullDevice() : outputPath);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForStarted(CommandLimitMs))
        fail(QStringLiteral("%1 did not start: %2").arg(program, process.errorString()));
    if (!process.waitForFinished(CommandLimitMs)) {
        process.kill();
        process.waitForFinished(5000);
        fail(QStringLiteral("%1 %2 did not finish within %3 s")
                 .arg(program, arguments.join(QLatin1Char(' ')))
                 .arg(CommandLimitMs / 1000));
    }
    const double elapsed = double(clock.nsecsElapsed()) / 1e6;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        fail(QStringLiteral("%1 %2 failed with status %3")
                 .arg(program, arguments.join(QLatin1Char(' ')))
                 .arg(process.exitCode()));
    return elapsed;
}

double median(QList<double> values) {
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double maximum(const QList<double>& values) {
    return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end());
}

double perSecond(qint64 bytes, double ms) {
    return ms > 0 ? double(bytes) / double(MiB) / (ms / 1000) : 0;
}

double rounded(double value) {
    return std::round(value * 100) / 100;
}

QJsonArray roundedList(const QList<double>& values) {
    QJsonArray list;
    for (double value : values)
        list.append(rounded(value));
    return list;
}

// One JSON line, what it is about ("service" or "goals") first, the figures after it.
// The host's own timings of a save, from its debug lines: taking the long request text from the
// page, decoding it, writing and syncing the file. -1 until a line has come.
struct HostSaveSplit {
    double TakeMs = -1, DecodeMs = -1, WriteMs = -1;
};
HostSaveSplit hostSaveSplit;
// A read's: the file read into the message's body, and the body posted to the child until it
// answered (the largest post of the round).
struct HostReadSplit {
    double EncodeMs = -1, PostMs = -1, PostBytes = -1;
};
HostReadSplit hostReadSplit;
// Every post of more than a megabyte, in milliseconds: a listing's (several per page script);
// and every listing by the host, into its message.
QList<double> largePostMs, hostListedMs;
// A streamed save's, from the channel's debug line: until the last byte was in, and until the file
// was synced and in its target's place.
QList<double> streamReceivedMs, streamInPlaceMs;
// A channel read's, from its debug line: the host's writing of the whole body into the socket
// (the body's bytes: the whole reads' lines only, not the ranges').
QList<double> channelSentMs;
qint64 channelSentBytes = 0;
QtMessageHandler previousHandler = nullptr;

void captureHostSplit(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QLatin1String category(context.category ? context.category : "");
    if (type == QtDebugMsg && (category == QLatin1String("tessavinbundle.bridge") ||
                               category == QLatin1String("tessavinbundle.files"))) {
        static const QRegularExpression took(QStringLiteral("^Took a long argument .* in (\\d+) ms$"));
        static const QRegularExpression sent(
            QStringLiteral("^File channel: sent (\\d+) bytes in (\\d+) ms$"));
        if (const auto match = sent.match(message);
            match.hasMatch() && match.captured(1).toLongLong() == channelSentBytes)
            channelSentMs.append(match.captured(2).toDouble());
        static const QRegularExpression saved(
            QStringLiteral("^Saved \\d+ bytes: decoded in (\\d+) ms, written and synced in (\\d+) ms$"));
        if (const auto match = took.match(message); match.hasMatch())
            hostSaveSplit.TakeMs = match.captured(1).toDouble();
        static const QRegularExpression read(
            QStringLiteral("^Read a file into a message of \\d+ bytes in (\\d+) ms$"));
        static const QRegularExpression posted(QStringLiteral("^Posted (\\d+) bytes to .* in (\\d+) ms$"));
        static const QRegularExpression listed(
            QStringLiteral("^Listed a folder into a message of \\d+ bytes in (\\d+) ms$"));
        if (const auto match = listed.match(message); match.hasMatch())
            hostListedMs.append(match.captured(1).toDouble());
        if (const auto match = read.match(message); match.hasMatch())
            hostReadSplit.EncodeMs = match.captured(1).toDouble();
        if (const auto match = posted.match(message); match.hasMatch() && match.captured(1).toDouble() > 1e6)
            largePostMs.append(match.captured(2).toDouble());
        if (const auto match = posted.match(message);
            match.hasMatch() && match.captured(1).toDouble() > hostReadSplit.PostBytes) {
            hostReadSplit.PostBytes = match.captured(1).toDouble();
            hostReadSplit.PostMs = match.captured(2).toDouble();
        }
        static const QRegularExpression streamed(
            QStringLiteral("^File channel: streamed a save of \\d+ bytes in (\\d+) ms, synced and in place "
                           "after (\\d+) ms$"));
        if (const auto match = streamed.match(message); match.hasMatch()) {
            streamReceivedMs.append(match.captured(1).toDouble());
            streamInPlaceMs.append(match.captured(2).toDouble());
        }
        if (const auto match = saved.match(message); match.hasMatch()) {
            hostSaveSplit.DecodeMs = match.captured(1).toDouble();
            hostSaveSplit.WriteMs = match.captured(2).toDouble();
        }
        return;
    }
    previousHandler(type, context, message);
}

void printLine(const QJsonObject& line) {
    QJsonObject figures = line;
    const QString lead =
        line.contains(QLatin1String("service")) ? QStringLiteral("service") : QStringLiteral("goals");
    const QByteArray head = QJsonDocument(QJsonArray{figures.take(lead)}).toJson(QJsonDocument::Compact);
    const QByteArray rest = QJsonDocument(figures).toJson(QJsonDocument::Compact);
    std::printf("{\"%s\":%s,%s\n", qPrintable(lead), head.mid(1, head.size() - 2).constData(),
                rest.mid(1).constData());
    std::fflush(stdout);
}

// --- The page's side -----------------------------------------------------------------------

// Shared by the page scripts: the demo client, a hex digest and the answer limit.
const char* const PageHelpers = R"JS(
  const demo = window.TessavinBundleDemo;
  await demo.introduced;
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, "0")).join("");
  const options = { timeout: %1 };
)JS";

// Reads the file as bytes: the call asks the page client for them, and it decodes the answer's
// Base64 as it parses the message. The digest is taken outside the timing. The page's fetch of
// the announced answer splits the time: the host and the child until the fetch starts, the
// fetch, the parse of its bytes with the decode.
const char* const ReadScript = R"JS(
  performance.clearResourceTimings();
  const t0 = performance.now();
  const answer = await demo.call("internal_fileRead", { path: %2 }, { ...options, bytes: true });
  const t1 = performance.now();
  if (!answer || answer.result !== true || !(answer.data instanceof Uint8Array))
    throw new Error("the read failed: " + JSON.stringify(answer).slice(0, 400));
  const bytes = answer.data;
  if (bytes.length !== %3)
    throw new Error(`decoded ${bytes.length} bytes, expected %3`);
  const fetched = performance.getEntriesByType("resource").filter((e) => e.name.includes("/bundle/message/")).pop();
  return { totalMs: t1 - t0,
           untilFetchMs: fetched ? fetched.startTime - t0 : -1,
           fetchMs: fetched ? fetched.responseEnd - fetched.startTime : -1,
           parseMs: fetched ? t1 - fetched.responseEnd : -1,
           digest: hex(await crypto.subtle.digest("SHA-256", bytes)) };
)JS";

// Makes random bytes and their Base64 text and keeps them for the save that follows, so that
// making them stays out of both the timing and the host's memory figures.
const char* const SavePrepareScript = R"JS(
  const bytes = new Uint8Array(%2);
  for (let at = 0; at < bytes.length; at += 65536)
    crypto.getRandomValues(bytes.subarray(at, at + 65536));
  const parts = [];
  for (let at = 0; at < bytes.length; at += 3 * 16384)
    parts.push(btoa(String.fromCharCode.apply(null, bytes.subarray(at, at + 3 * 16384))));
  window.__benchSave = { data: parts.join(""), digest: hex(await crypto.subtle.digest("SHA-256", bytes)) };
  return { characters: window.__benchSave.data.length };
)JS";

const char* const SaveScript = R"JS(
  const { data, digest } = window.__benchSave;
  delete window.__benchSave;
  const t0 = performance.now();
  const answer = await demo.call("internal_fileSave", { path: %2, data }, options);
  const t1 = performance.now();
  if (!answer || answer.result !== true || answer.path !== %2)
    throw new Error("the save failed: " + JSON.stringify(answer).slice(0, 400));
  return { totalMs: t1 - t0, digest };
)JS";

// A warm-up, then the measured rounds, each checked for the whole list. The page's fetch of
// the announced answer splits each round as for the read: the host and the child until the
// fetch starts, the fetch, then the parse and the hand-over to the call.
const char* const ListingScript = R"JS(
  const times = [], untilFetch = [], fetches = [], parse = [];
  for (let round = -1; round < %3; round++) {
    performance.clearResourceTimings();
    const t0 = performance.now();
    const answer = await demo.call("internal_directoryListing", { path: %2 }, options);
    const t1 = performance.now();
    if (!answer || !Array.isArray(answer.children) || answer.children.length !== %4)
      throw new Error("the listing is not whole: " + JSON.stringify(answer).slice(0, 400));
    const keys = Object.keys(answer.children[0]).length;
    if (keys !== 12)
      throw new Error(`an entry has ${keys} keys`);
    if (round < 0)
      continue;
    times.push(t1 - t0);
    const fetched = performance.getEntriesByType("resource").filter((e) => e.name.includes("/bundle/message/")).pop();
    untilFetch.push(fetched ? fetched.startTime - t0 : -1);
    fetches.push(fetched ? fetched.responseEnd - fetched.startTime : -1);
    parse.push(fetched ? t1 - fetched.responseEnd : -1);
  }
  return { times, untilFetch, fetches, parse };
)JS";

QString jsText(const QString& text) {
    return QString::fromUtf8(
        QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).chopped(1).mid(1));
}

// Runs page scripts one at a time; each resolves with an object handed back as JSON.
class PageRunner : public QObject {
public:
    explicit PageRunner(QWebEnginePage* page) : QObject(page), mPage(page) {
        mPoll.setInterval(100);
        connect(&mPoll, &QTimer::timeout, this, &PageRunner::poll);
    }

    QWebEnginePage* Page() const { return mPage; }

    void Run(const QString& name, const QString& body, std::function<void(const QJsonObject&)> done) {
        mName = name;
        mDone = std::move(done);
        const QString script =
            QStringLiteral("window.__benchResult = ''; (async () => { %1\n%2 })().then("
                           "(r) => { window.__benchResult = JSON.stringify(r); }, "
                           "(e) => { window.__benchResult = JSON.stringify({ error: String(e) }); }), 0")
                .arg(QString::fromLatin1(PageHelpers).arg(AnswerLimitMs), body);
        mClock.start();
        mPage->runJavaScript(script);
        mPoll.start();
    }

private:
    void poll() {
        if (mClock.elapsed() > PageScriptLimitMs)
            fail(QStringLiteral("the page's %1 did not finish within %2 s")
                     .arg(mName)
                     .arg(PageScriptLimitMs / 1000));
        mPage->runJavaScript(QStringLiteral("window.__benchResult || ''"), [this](const QVariant& value) {
            const QString text = value.toString();
            if (text.isEmpty() || !mDone)
                return;
            mPoll.stop();
            const QJsonObject result = QJsonDocument::fromJson(text.toUtf8()).object();
            if (result.contains(QLatin1String("error")))
                fail(QStringLiteral("the page's %1: %2")
                         .arg(mName, result.value(QLatin1String("error")).toString()));
            // Handed on from the event loop: the next script may start at once.
            QTimer::singleShot(0, this, [done = std::exchange(mDone, nullptr), result] { done(result); });
        });
    }

    QWebEnginePage* mPage;
    QString mName;
    std::function<void(const QJsonObject&)> mDone;
    QTimer mPoll;
    QElapsedTimer mClock;
};

class BenchView : public View {
public:
    explicit BenchView(const QString& resources) : View(resources) { resize(900, 800); }
    std::function<void()> OnReady;

protected:
    void Opening() override {
        Project().BundleID = QStringLiteral("com.tessavinbundle.demo");
        Project().ExecutableName = QStringLiteral("tessavinbundleweb");
    }
    void Ready() override {
        if (OnReady)
            std::exchange(OnReady, nullptr)();
    }
};

struct Settings {
    qint64 FileBytes = 100 * MiB;
    int Rounds = 3;
    int Files = 10000;
    int ListRounds = 9;
    qint64 LargeBytes = 4096 * MiB;
    int LargeRounds = 1;
    // The parts that run (--parts): the Base64 read and save, the listing, the file channel.
    bool Base64 = true, Listing = true, Bytes = true;
};

// The tools' figures, taken before the window opens.
struct Baselines {
    QList<double> EncodeMs, DecodeMs, FindMs;
    // The host's own part of a listing: the answer's text built in this process.
    QList<double> HostListingMs;
};

void measureBase64(const Settings& settings, const QString& source, const QString& work, Baselines& figures);
void measureListing(const Settings& settings, const QString& folder, Baselines& figures);

Baselines measureBaselines(const Settings& settings, const QString& source, const QString& folder,
                           const QString& work) {
    Baselines figures;
    if (settings.Base64 || settings.Bytes)
        measureBase64(settings, source, work, figures);
    if (settings.Listing)
        measureListing(settings, folder, figures);
    return figures;
}

void measureBase64(const Settings& settings, const QString& source, const QString& work, Baselines& figures) {
    const QString encoded = work + QStringLiteral("/source.b64");
    timedCommand(QStringLiteral("base64"), {source}, encoded);
    // A warm-up of each, then the measured rounds.
    timedCommand(QStringLiteral("base64"), {source});
    timedCommand(QStringLiteral("base64"), {QStringLiteral("-d"), encoded});
    for (int round = 0; round < settings.Rounds; ++round) {
        figures.EncodeMs.append(timedCommand(QStringLiteral("base64"), {source}));
        figures.DecodeMs.append(timedCommand(QStringLiteral("base64"), {QStringLiteral("-d"), encoded}));
    }
    QFile::remove(encoded);
}

void measureListing(const Settings& settings, const QString& folder, Baselines& figures) {
    const QStringList find = {folder,
                              QStringLiteral("-mindepth"),
                              QStringLiteral("1"),
                              QStringLiteral("-maxdepth"),
                              QStringLiteral("1"),
                              QStringLiteral("-printf"),
                              QStringLiteral("%p %f %y %s %B@ %T@ %u %m\\n")};
    timedCommand(QStringLiteral("find"), find);
    for (int round = 0; round < settings.ListRounds; ++round)
        figures.FindMs.append(timedCommand(QStringLiteral("find"), find));
    for (int round = -1; round < settings.ListRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const std::optional<std::string> text = DirectoryListingText(folder, folder);
        if (!text || *text == "{}")
            fail(QStringLiteral("the host could not list %1").arg(folder));
        if (round >= 0)
            figures.HostListingMs.append(double(timer.nsecsElapsed()) / 1e6);
    }
}

// The rounds against the page, one after another, each step starting the next.
class Rounds {
public:
    Rounds(PageRunner& page, const Settings& settings, const Baselines& baselines, QString source,
           QString folder, QString saveTarget)
        : mPage(page), mSettings(settings), mBase(baselines), mSource(std::move(source)),
          mFolder(std::move(folder)), mSaveTarget(std::move(saveTarget)), mSourceDigest(fileDigest(mSource)) {
    }

    std::function<void()> Finished;

    void Start() {
        if (mSettings.Base64)
            readRound(0);
        else
            afterSave();
    }

private:
    struct Memory {
        QList<double> BaselineMiB, PeakMiB, IncreaseMiB;
        void Add(qint64 baselineKiB, qint64 peakKiB) {
            BaselineMiB.append(double(baselineKiB) / 1024);
            PeakMiB.append(double(peakKiB) / 1024);
            IncreaseMiB.append(double(peakKiB - baselineKiB) / 1024);
        }
        QJsonObject Figures(qint64 fileBytes) const {
            const double worst = maximum(IncreaseMiB);
            return {{QStringLiteral("hostBaselineRssMiB"), roundedList(BaselineMiB)},
                    {QStringLiteral("hostPeakMiB"), roundedList(PeakMiB)},
                    {QStringLiteral("hostPeakIncreaseMiB"), roundedList(IncreaseMiB)},
                    {QStringLiteral("hostPeakIncreaseOverFileSize"),
                     rounded(worst * double(MiB) / double(fileBytes))}};
        }
    };

    void readRound(int round) {
        if (round == mSettings.Rounds) {
            reportRead();
            saveRound(0);
            return;
        }
        const qint64 baseline = resetPeak();
        hostReadSplit = {};
        mPage.Run(QStringLiteral("read"),
                  QString::fromLatin1(ReadScript).arg(jsText(mSource)).arg(mSettings.FileBytes),
                  [this, round, baseline](const QJsonObject& result) {
                      mReadMemory.Add(baseline, statusKiB("VmHWM"));
                      if (result.value(QLatin1String("digest")).toString().toLatin1() != mSourceDigest)
                          fail(QStringLiteral("the bytes the page decoded differ from the file's"));
                      mReadTotalMs.append(result.value(QLatin1String("totalMs")).toDouble());
                      mReadUntilFetchMs.append(result.value(QLatin1String("untilFetchMs")).toDouble());
                      mReadFetchMs.append(result.value(QLatin1String("fetchMs")).toDouble());
                      mReadParseMs.append(result.value(QLatin1String("parseMs")).toDouble());
                      mReadEncodeMs.append(hostReadSplit.EncodeMs);
                      mReadPostMs.append(hostReadSplit.PostMs);
                      readRound(round + 1);
                  });
    }

    void reportRead() {
        const double bridge = median(mReadTotalMs);
        const double encode = median(mBase.EncodeMs);
        const double both = median(mBase.EncodeMs) + median(mBase.DecodeMs);
        QJsonObject line{
            {QStringLiteral("service"), QStringLiteral("internal_fileRead")},
            {QStringLiteral("fileBytes"), mSettings.FileBytes},
            {QStringLiteral("rounds"), mSettings.Rounds},
            {QStringLiteral("bridgeMs"), roundedList(mReadTotalMs)},
            // The answer's way (-1: it came on the event stream, not fetched): the host's and
            // the child's part until the page starts its fetch, the fetch, the page's parse of
            // the message with the Base64 decoded on the way.
            {QStringLiteral("untilPageFetchMs"), roundedList(mReadUntilFetchMs)},
            // Of that, the host's part (-1: no debug line came): reading the file into the
            // message's body, and posting it until the child answered.
            {QStringLiteral("hostEncodeMs"), roundedList(mReadEncodeMs)},
            {QStringLiteral("hostPostMs"), roundedList(mReadPostMs)},
            {QStringLiteral("pageFetchMs"), roundedList(mReadFetchMs)},
            {QStringLiteral("pageParseMs"), roundedList(mReadParseMs)},
            {QStringLiteral("bridgeMedianMs"), rounded(bridge)},
            {QStringLiteral("bridgeMiBps"), rounded(perSecond(mSettings.FileBytes, bridge))},
            {QStringLiteral("base64EncodeMedianMs"), rounded(encode)},
            {QStringLiteral("base64EncodeMiBps"), rounded(perSecond(mSettings.FileBytes, encode))},
            {QStringLiteral("base64EncodeDecodeMedianMs"), rounded(both)},
            {QStringLiteral("ratioToBase64Encode"), rounded(bridge / encode)},
            {QStringLiteral("ratioToBase64EncodeDecode"), rounded(bridge / both)}};
        const QJsonObject memory = mReadMemory.Figures(mSettings.FileBytes);
        for (auto at = memory.begin(); at != memory.end(); ++at)
            line.insert(at.key(), at.value());
        mReadRatio = bridge / both;
        mReadIncrease = maximum(mReadMemory.IncreaseMiB) * double(MiB);
        printLine(line);
    }

    void saveRound(int round) {
        if (round == mSettings.Rounds) {
            reportSave();
            afterSave();
            return;
        }
        QFile::remove(mSaveTarget);
        mPage.Run(QStringLiteral("save preparation"),
                  QString::fromLatin1(SavePrepareScript).arg(mSettings.FileBytes),
                  [this, round](const QJsonObject&) {
                      hostSaveSplit = {};
                      const qint64 baseline = resetPeak();
                      mPage.Run(QStringLiteral("save"),
                                QString::fromLatin1(SaveScript).arg(jsText(mSaveTarget)),
                                [this, round, baseline](const QJsonObject& result) {
                                    mSaveMemory.Add(baseline, statusKiB("VmHWM"));
                                    if (QFileInfo(mSaveTarget).size() != mSettings.FileBytes ||
                                        fileDigest(mSaveTarget) !=
                                            result.value(QLatin1String("digest")).toString().toLatin1())
                                        fail(QStringLiteral("the saved file's bytes differ from the page's"));
                                    mSaveMs.append(result.value(QLatin1String("totalMs")).toDouble());
                                    mSaveTakeMs.append(hostSaveSplit.TakeMs);
                                    mSaveDecodeMs.append(hostSaveSplit.DecodeMs);
                                    mSaveWriteMs.append(hostSaveSplit.WriteMs);
                                    saveRound(round + 1);
                                });
                  });
    }

    void reportSave() {
        const double bridge = median(mSaveMs);
        const double decode = median(mBase.DecodeMs);
        QJsonObject line{
            {QStringLiteral("service"), QStringLiteral("internal_fileSave")},
            {QStringLiteral("fileBytes"), mSettings.FileBytes},
            {QStringLiteral("rounds"), mSettings.Rounds},
            {QStringLiteral("bridgeMs"), roundedList(mSaveMs)},
            // The host's part (-1: no debug line came): taking the request's text from the page,
            // decoding the Base64, writing and syncing the file.
            {QStringLiteral("hostTakeMs"), roundedList(mSaveTakeMs)},
            {QStringLiteral("hostDecodeMs"), roundedList(mSaveDecodeMs)},
            {QStringLiteral("hostWriteSyncMs"), roundedList(mSaveWriteMs)},
            {QStringLiteral("bridgeMedianMs"), rounded(bridge)},
            {QStringLiteral("bridgeMiBps"), rounded(perSecond(mSettings.FileBytes, bridge))},
            {QStringLiteral("base64DecodeMedianMs"), rounded(decode)},
            {QStringLiteral("base64DecodeMiBps"), rounded(perSecond(mSettings.FileBytes, decode))},
            {QStringLiteral("ratioToBase64Decode"), rounded(bridge / decode)}};
        const QJsonObject memory = mSaveMemory.Figures(mSettings.FileBytes);
        for (auto at = memory.begin(); at != memory.end(); ++at)
            line.insert(at.key(), at.value());
        mSaveRatio = bridge / decode;
        mSaveIncrease = maximum(mSaveMemory.IncreaseMiB) * double(MiB);
        printLine(line);
    }

    void afterSave() {
        if (mSettings.Listing) {
            listing();
            return;
        }
        reportGoals();
        Finished();
    }

    void listing() {
        largePostMs.clear();
        hostListedMs.clear();
        mPage.Run(QStringLiteral("listing"),
                  QString::fromLatin1(ListingScript)
                      .arg(jsText(mFolder))
                      .arg(mSettings.ListRounds)
                      .arg(mSettings.Files),
                  [this](const QJsonObject& result) {
                      QList<double> times;
                      for (const QJsonValue& value : result.value(QLatin1String("times")).toArray())
                          times.append(value.toDouble());
                      const double bridge = median(times);
                      const double find = median(mBase.FindMs);
                      const auto medianOf = [&result](const char* key) {
                          QList<double> values;
                          for (const QJsonValue& value : result.value(QLatin1String(key)).toArray())
                              values.append(value.toDouble());
                          return rounded(median(values));
                      };
                      printLine(
                          {{QStringLiteral("service"), QStringLiteral("internal_directoryListing")},
                           {QStringLiteral("files"), mSettings.Files},
                           {QStringLiteral("rounds"), mSettings.ListRounds},
                           {QStringLiteral("bridgeMedianMs"), rounded(bridge)},
                           {QStringLiteral("bridgeMaxMs"), rounded(maximum(times))},
                           {QStringLiteral("findMedianMs"), rounded(find)},
                           {QStringLiteral("findMaxMs"), rounded(maximum(mBase.FindMs))},
                           {QStringLiteral("ratioToFind"), rounded(bridge / find)},
                           {QStringLiteral("bridgeUsPerFile"), rounded(bridge * 1000 / mSettings.Files)},
                           {QStringLiteral("findUsPerFile"), rounded(find * 1000 / mSettings.Files)},
                           {QStringLiteral("hostListingMedianMs"), rounded(median(mBase.HostListingMs))},
                           {QStringLiteral("untilPageFetchMedianMs"), medianOf("untilFetch")},
                           // Of that, the host's listing into the message and its post until
                           // the child answered (-1: no debug line came).
                           {QStringLiteral("hostListedMedianMs"),
                            hostListedMs.isEmpty() ? -1.0 : rounded(median(hostListedMs))},
                           {QStringLiteral("hostPostMedianMs"),
                            largePostMs.isEmpty() ? -1.0 : rounded(median(largePostMs))},
                           {QStringLiteral("pageFetchMedianMs"), medianOf("fetches")},
                           {QStringLiteral("pageParseMedianMs"), medianOf("parse")}});
                      mListingRatio = bridge / find;
                      reportGoals();
                      Finished();
                  });
    }

    void reportGoals() {
        const double limit = 4.0 * double(mSettings.FileBytes);
        QJsonObject line;
        QStringList goals;
        if (mSettings.Base64) {
            goals << QStringLiteral(
                "throughput within 3x of base64, host peak increase under 4x the file size");
            line.insert(QStringLiteral("readThroughputMet"), mReadRatio <= 3);
            line.insert(QStringLiteral("readMemoryMet"), mReadIncrease < limit);
            line.insert(QStringLiteral("saveThroughputMet"), mSaveRatio <= 3);
            line.insert(QStringLiteral("saveMemoryMet"), mSaveIncrease < limit);
        }
        if (mSettings.Listing) {
            goals << QStringLiteral("listing within 1.5x of find");
            line.insert(QStringLiteral("listingMet"), mListingRatio <= 1.5);
        }
        if (goals.isEmpty())
            return;
        line.insert(QStringLiteral("goals"), goals.join(QStringLiteral("; ")));
        printLine(line);
    }

    PageRunner& mPage;
    const Settings& mSettings;
    const Baselines& mBase;
    QString mSource, mFolder, mSaveTarget;
    QByteArray mSourceDigest;
    QList<double> mReadTotalMs, mSaveMs;
    QList<double> mSaveTakeMs, mSaveDecodeMs, mSaveWriteMs;
    QList<double> mReadUntilFetchMs, mReadFetchMs, mReadParseMs, mReadEncodeMs, mReadPostMs;
    Memory mReadMemory, mSaveMemory;
    double mReadRatio = 0, mSaveRatio = 0, mReadIncrease = 0, mSaveIncrease = 0, mListingRatio = 0;
};

// --- The file channel ----------------------------------------------------------------------

// The page client, imported by the page scripts below; the demo page has it beside app.js.
const char* const ImportClient = R"JS(
  const kit = await import(location.origin + "/tessavinbundle-client.js");
)JS";

// Reads a file through the channel: into an ArrayBuffer (%3 true) with its digest taken outside
// the timing, or from the stream as it comes (a file larger than the page may hold at once).
const char* const ByteReadScript = R"JS(
  // The channel's first use (the host's offer, the engine's preflight) stays outside the timing.
  await (await kit.readFile(%2, { range: { start: 0, end: 1 } })).arrayBuffer();
  const t0 = performance.now();
  const response = await kit.readFile(%2);
  const headMs = performance.now() - t0;
  let length = 0, digest = "", t1;
  if (%3) {
    const buffer = await response.arrayBuffer();
    t1 = performance.now();
    length = buffer.byteLength;
    digest = hex(await crypto.subtle.digest("SHA-256", buffer));
  } else {
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      length += value.byteLength;
    }
    t1 = performance.now();
  }
  return { totalMs: t1 - t0, headMs, length, digest };
)JS";

// Five 1 MiB range reads from the middle of the file (a file under 2 MiB: of half its size).
const char* const RangeScript = R"JS(
  const times = [];
  for (let round = 0; round < 5; round++) {
    const start = %3 + round * 4096;
    const t0 = performance.now();
    const buffer = await (await kit.readFile(%2, { range: { start, end: start + %4 } })).arrayBuffer();
    times.push(performance.now() - t0);
    if (buffer.byteLength !== %4) throw new Error(`a range gave ${buffer.byteLength} bytes`);
  }
  return { times };
)JS";

// The bytes to save, taken into the page before the timing: the source file's (%3 true), or
// one random piece of 8 MiB sent again and again from a stream (a file larger than the page
// may hold at once).
const char* const BytePrepareScript = R"JS(
  if (%3) {
    window.__benchBytes = await (await kit.readFile(%2)).arrayBuffer();
  } else {
    const piece = new Uint8Array(8 << 20);
    for (let at = 0; at < piece.length; at += 65536) crypto.getRandomValues(piece.subarray(at, at + 65536));
    window.__benchPiece = piece;
  }
  return {};
)JS";

const char* const ByteSaveScript = R"JS(
  let data;
  if (window.__benchBytes) {
    data = window.__benchBytes;
  } else {
    const piece = window.__benchPiece;
    let sent = 0;
    data = new ReadableStream({ pull(controller) {
      if (sent >= %3) { controller.close(); return; }
      const count = Math.min(piece.length, %3 - sent);
      controller.enqueue(piece.slice(0, count));
      sent += count;
    } });
  }
  const t0 = performance.now();
  const answer = await kit.saveFile(%2, data);
  const t1 = performance.now();
  delete window.__benchBytes;
  delete window.__benchPiece;
  if (!answer || answer.result !== true || answer.length !== %3)
    throw new Error("the save failed: " + JSON.stringify(answer));
  return { totalMs: t1 - t0 };
)JS";

// The save's reference: the page's bytes made into a Blob (the same bytes as the channel's save:
// the file's, or the 8 MiB piece again and again) and its blob: address handed to the bench,
// which has the engine download it into a file. The Blob's making is timed here; the download
// and the sync by the bench.
const char* const BlobScript = R"JS(
  const t0 = performance.now();
  let blob;
  if (window.__benchBytes) {
    blob = new Blob([window.__benchBytes]);
  } else {
    const piece = window.__benchPiece, parts = [];
    for (let sent = 0; sent < %2; sent += piece.length)
      parts.push(piece.subarray(0, Math.min(piece.length, %2 - sent)));
    blob = new Blob(parts);
  }
  const url = URL.createObjectURL(blob);
  const blobMs = performance.now() - t0;
  delete window.__benchBytes;
  delete window.__benchPiece;
  if (blob.size !== %2)
    throw new Error(`the Blob holds ${blob.size} bytes`);
  window.__benchBlobUrl = url;
  return { url, blobMs };
)JS";

const char* const RevokeBlobScript = R"JS(
  URL.revokeObjectURL(window.__benchBlobUrl);
  delete window.__benchBlobUrl;
  return {};
)JS";

qint64 rangeBytes(qint64 fileBytes) {
    return std::min(MiB, fileBytes / 2);
}

// The channel's rounds for each size, after the Base64 services' rounds.
class ByteRounds {
public:
    ByteRounds(PageRunner& page, const Settings& settings, const Baselines& baselines, QString work,
               QString source)
        : mPage(page), mSettings(settings), mBase(baselines), mWork(std::move(work)),
          mSource(std::move(source)) {
        // The reference's downloads are the bench's: the host's own handling (asking where to
        // put them, staging, numbering) stays out of them.
        QWebEnginePage* shown = mPage.Page();
        if (auto* downloads = shown->findChild<PageDownloads*>())
            QObject::disconnect(shown->profile(), nullptr, downloads, nullptr);
        QObject::connect(shown->profile(), &QWebEngineProfile::downloadRequested, shown,
                         [this](QWebEngineDownloadRequest* request) { downloadRequested(request); });
    }

    std::function<void()> Finished;

    void Start() {
        mSizes = {mSettings.FileBytes};
        if (mSettings.LargeBytes > 0)
            mSizes.append(mSettings.LargeBytes);
        size(0);
    }

private:
    struct Figures {
        qint64 Bytes = 0;
        int Rounds = 0;
        bool Whole = true; // the page holds the file in one ArrayBuffer
        QString File, Encoded;
        QList<double> EncodeMs, DecodeMs, CatMs, DdMs, ReadMs, SaveMs, RangeMs, ReadIncreaseMiB,
            SaveIncreaseMiB;
        // A read's split: until the answer's head is in the page, and the host's writing of the
        // body (from its debug line).
        QList<double> HeadMs, SentMs;
        // The engine's download of the page's Blob: in all, and its parts (making the Blob in the
        // page, from the download's start until the engine asks where to put it, from there
        // until the file is complete, the fsync).
        QList<double> EngineMs, EngineBlobMs, EngineAskMs, EngineTransferMs, EngineSyncMs, EngineIncreaseMiB;
        QString EngineError;
    };

    // The download under way: its target, the times of its steps, and what follows it.
    struct PendingDownload {
        QString Target;
        QElapsedTimer Clock;
        double AskMs = 0;
        std::function<void(const QString& error, double askMs, double transferMs, double syncMs)> Done;
    };

    void size(int index) {
        if (index == mSizes.size()) {
            reportGoals();
            Finished();
            return;
        }
        Figures& f = mFigures.emplace_back();
        f.Bytes = mSizes[index];
        f.Whole = f.Bytes <= 1024 * MiB;
        f.Rounds = index == 0 ? mSettings.Rounds : mSettings.LargeRounds;
        if (index == 0) {
            f.File = mSource;
            f.EncodeMs = mBase.EncodeMs;
            f.DecodeMs = mBase.DecodeMs;
        } else {
            // Sparse: no disk is spent on it, and the reads come from the cache.
            f.File = mWork + QStringLiteral("/large.bin");
            QFile large(f.File);
            if (!large.open(QIODevice::WriteOnly | QIODevice::Truncate) || !large.resize(f.Bytes))
                fail(QStringLiteral("cannot make the large file %1").arg(f.File));
        }
        f.Encoded = mWork + QStringLiteral("/bytes.b64");
        // The Base64 text serves the decode baselines; made once (the first encode is the warm-up).
        timedCommand(QStringLiteral("base64"), {f.File}, f.Encoded);
        if (index > 0) {
            for (int round = 0; round < f.Rounds; ++round) {
                f.EncodeMs.append(timedCommand(QStringLiteral("base64"), {f.File}));
                f.DecodeMs.append(timedCommand(QStringLiteral("base64"), {QStringLiteral("-d"), f.Encoded}));
            }
        }
        QFile::remove(f.Encoded);
        timedCommand(QStringLiteral("cat"), {f.File});
        const QString ddTarget = mWork + QStringLiteral("/dd.bin");
        for (int round = 0; round < f.Rounds; ++round) {
            f.CatMs.append(timedCommand(QStringLiteral("cat"), {f.File}));
            QFile::remove(ddTarget);
            f.DdMs.append(timedCommand(QStringLiteral("dd"),
                                       {QStringLiteral("if=") + f.File, QStringLiteral("of=") + ddTarget,
                                        QStringLiteral("bs=8M"), QStringLiteral("conv=fsync"),
                                        QStringLiteral("status=none")}));
        }
        QFile::remove(ddTarget);
        mDigest = f.Whole ? fileDigest(f.File) : QByteArray();
        readRound(index, 0);
    }

    void readRound(int index, int round) {
        Figures& f = mFigures[index];
        if (round == f.Rounds) {
            rangeReads(index);
            return;
        }
        const qint64 baseline = resetPeak();
        channelSentBytes = f.Bytes;
        mPage.Run(QStringLiteral("channel read"),
                  QLatin1String(ImportClient) +
                      QString::fromLatin1(ByteReadScript)
                          .arg(jsText(f.File))
                          .arg(f.Whole ? QStringLiteral("true") : QStringLiteral("false")),
                  [this, index, round, baseline](const QJsonObject& result) {
                      Figures& f = mFigures[index];
                      f.ReadIncreaseMiB.append(double(statusKiB("VmHWM") - baseline) / 1024);
                      if (qint64(result.value(QLatin1String("length")).toDouble()) != f.Bytes ||
                          (f.Whole && result.value(QLatin1String("digest")).toString().toLatin1() != mDigest))
                          fail(QStringLiteral("the channel's read differs from the file"));
                      f.ReadMs.append(result.value(QLatin1String("totalMs")).toDouble());
                      f.HeadMs.append(result.value(QLatin1String("headMs")).toDouble());
                      readRound(index, round + 1);
                  });
    }

    void rangeReads(int index) {
        Figures& f = mFigures[index];
        f.SentMs = std::exchange(channelSentMs, {});
        channelSentBytes = 0;
        mPage.Run(
            QStringLiteral("range reads"),
            QLatin1String(ImportClient) +
                QString::fromLatin1(RangeScript)
                    .arg(jsText(f.File))
                    .arg(std::max<qint64>(0, std::min(f.Bytes / 2, f.Bytes - rangeBytes(f.Bytes) - 4 * 4096)))
                    .arg(rangeBytes(f.Bytes)),
            [this, index](const QJsonObject& result) {
                for (const QJsonValue& value : result.value(QLatin1String("times")).toArray())
                    mFigures[index].RangeMs.append(value.toDouble());
                reportRead(index);
                saveRound(index, 0);
            });
    }

    void saveRound(int index, int round) {
        Figures& f = mFigures[index];
        const QString target = mWork + QStringLiteral("/channel-saved.bin");
        if (round == f.Rounds) {
            QFile::remove(target);
            downloadRound(index, 0);
            return;
        }
        QFile::remove(target);
        if (round == 0) {
            streamReceivedMs.clear();
            streamInPlaceMs.clear();
        }
        mPage.Run(
            QStringLiteral("channel save preparation"),
            QLatin1String(ImportClient) +
                QString::fromLatin1(BytePrepareScript)
                    .arg(jsText(f.File))
                    .arg(f.Whole ? QStringLiteral("true") : QStringLiteral("false")),
            [this, index, round, target](const QJsonObject&) {
                const qint64 baseline = resetPeak();
                Figures& f = mFigures[index];
                mPage.Run(
                    QStringLiteral("channel save"),
                    QLatin1String(ImportClient) +
                        QString::fromLatin1(ByteSaveScript).arg(jsText(target)).arg(f.Bytes),
                    [this, index, round, target, baseline](const QJsonObject& result) {
                        Figures& f = mFigures[index];
                        f.SaveIncreaseMiB.append(double(statusKiB("VmHWM") - baseline) / 1024);
                        if (QFileInfo(target).size() != f.Bytes || (f.Whole && fileDigest(target) != mDigest))
                            fail(QStringLiteral("the channel's saved file differs from the page's bytes"));
                        f.SaveMs.append(result.value(QLatin1String("totalMs")).toDouble());
                        saveRound(index, round + 1);
                    });
            });
    }

    void downloadRound(int index, int round) {
        Figures& f = mFigures[index];
        const QString target = mWork + QStringLiteral("/engine-download.bin");
        if (round == f.Rounds || !f.EngineError.isEmpty()) {
            QFile::remove(target);
            reportSave(index);
            size(index + 1);
            return;
        }
        QFile::remove(target);
        mPage.Run(
            QStringLiteral("engine download preparation"),
            QLatin1String(ImportClient) +
                QString::fromLatin1(BytePrepareScript)
                    .arg(jsText(f.File))
                    .arg(f.Whole ? QStringLiteral("true") : QStringLiteral("false")),
            [this, index, round, target](const QJsonObject&) {
                const qint64 baseline = resetPeak();
                mPage.Run(
                    QStringLiteral("engine download's Blob"),
                    QString::fromLatin1(BlobScript).arg(mFigures[index].Bytes),
                    [this, index, round, target, baseline](const QJsonObject& result) {
                        const double blobMs = result.value(QLatin1String("blobMs")).toDouble();
                        mDownload.emplace();
                        mDownload->Target = target;
                        mDownload->Done = [this, index, round, target, baseline,
                                           blobMs](const QString& error, double askMs, double transferMs,
                                                   double syncMs) {
                            Figures& f = mFigures[index];
                            f.EngineIncreaseMiB.append(double(statusKiB("VmHWM") - baseline) / 1024);
                            if (!error.isEmpty()) {
                                f.EngineError = error;
                            } else if (QFileInfo(target).size() != f.Bytes ||
                                       (f.Whole && fileDigest(target) != mDigest)) {
                                fail(QStringLiteral("the engine's download differs from the page's bytes"));
                            } else {
                                f.EngineMs.append(blobMs + askMs + transferMs + syncMs);
                                f.EngineBlobMs.append(blobMs);
                                f.EngineAskMs.append(askMs);
                                f.EngineTransferMs.append(transferMs);
                                f.EngineSyncMs.append(syncMs);
                            }
                            mPage.Run(QStringLiteral("the Blob's release"),
                                      QString::fromLatin1(RevokeBlobScript),
                                      [this, index, round](const QJsonObject&) {
                                          downloadRound(index, round + 1);
                                      });
                        };
                        mDownload->Clock.start();
                        mPage.Page()->download(QUrl(result.value(QLatin1String("url")).toString()), target);
                    });
            });
    }

    void downloadRequested(QWebEngineDownloadRequest* request) {
        if (!mDownload || request->page() != mPage.Page())
            return;
        mDownload->AskMs = double(mDownload->Clock.nsecsElapsed()) / 1e6;
        mDownload->Clock.start();
        const QFileInfo target(mDownload->Target);
        request->setDownloadDirectory(target.absolutePath());
        request->setDownloadFileName(target.fileName());
        QObject::connect(
            request, &QWebEngineDownloadRequest::isFinishedChanged, mPage.Page(), [this, request] {
                if (!request->isFinished() || !mDownload)
                    return;
                PendingDownload done = std::move(*mDownload);
                mDownload.reset();
                const double transferMs = double(done.Clock.nsecsElapsed()) / 1e6;
                if (request->state() != QWebEngineDownloadRequest::DownloadCompleted) {
                    done.Done(QStringLiteral("the download ended in state %1: %2")
                                  .arg(int(request->state()))
                                  .arg(request->interruptReasonString()),
                              done.AskMs, transferMs, 0);
                    return;
                }
                // Made as durable as the channel's save makes its file.
                QElapsedTimer sync;
                sync.start();
                QFile file(done.Target);
                if (!file.open(QIODevice::ReadWrite) || ::fsync(file.handle()) != 0)
                    fail(QStringLiteral("cannot sync the engine's download %1").arg(done.Target));
                file.close();
                done.Done({}, done.AskMs, transferMs, double(sync.nsecsElapsed()) / 1e6);
            });
        request->accept();
    }

    void reportRead(int index) {
        const Figures& f = mFigures[index];
        const double channel = median(f.ReadMs);
        const double both = median(f.EncodeMs) + median(f.DecodeMs);
        const double cat = median(f.CatMs);
        QJsonObject line{
            {QStringLiteral("service"), QStringLiteral("bytesRead")},
            {QStringLiteral("sizeBytes"), double(f.Bytes)},
            {QStringLiteral("rounds"), f.Rounds},
            {QStringLiteral("pageTakes"), f.Whole ? QStringLiteral("ArrayBuffer") : QStringLiteral("stream")},
            {QStringLiteral("channelMs"), roundedList(f.ReadMs)},
            {QStringLiteral("channelMedianMs"), rounded(channel)},
            {QStringLiteral("channelMiBps"), rounded(perSecond(f.Bytes, channel))},
            // Until the answer's head is in the page (the client's offer and token, the request,
            // the host opening the file); the host's writing of the whole body.
            {QStringLiteral("untilHeadMs"), roundedList(f.HeadMs)},
            {QStringLiteral("hostSentMs"), roundedList(f.SentMs)},
            {QStringLiteral("base64EncodeDecodeMedianMs"), rounded(both)},
            {QStringLiteral("ratioToBase64EncodeDecode"), rounded(channel / both)},
            {QStringLiteral("catWarmMedianMs"), rounded(cat)},
            {QStringLiteral("ratioToCatWarm"), rounded(channel / cat)},
            {QStringLiteral("range1MiBMiddleMs"), roundedList(f.RangeMs)},
            {QStringLiteral("rangeBytes"), double(rangeBytes(f.Bytes))},
            {QStringLiteral("range1MiBMiddleMedianMs"), rounded(median(f.RangeMs))},
            {QStringLiteral("hostPeakIncreaseMiB"), rounded(maximum(f.ReadIncreaseMiB))}};
        mReadRatios.append(channel / both);
        mIncreases.append(maximum(f.ReadIncreaseMiB));
        printLine(line);
    }

    void reportSave(int index) {
        const Figures& f = mFigures[index];
        const double channel = median(f.SaveMs);
        const double dd = median(f.DdMs);
        const double decode = median(f.DecodeMs);
        const double engine = median(f.EngineMs);
        QJsonObject line{
            {QStringLiteral("service"), QStringLiteral("bytesSave")},
            {QStringLiteral("sizeBytes"), double(f.Bytes)},
            {QStringLiteral("rounds"), f.Rounds},
            {QStringLiteral("pageSends"), f.Whole ? QStringLiteral("ArrayBuffer") : QStringLiteral("stream")},
            {QStringLiteral("channelMs"), roundedList(f.SaveMs)},
            {QStringLiteral("channelMedianMs"), rounded(channel)},
            {QStringLiteral("channelMiBps"), rounded(perSecond(f.Bytes, channel))},
            {QStringLiteral("ddFsyncMedianMs"), rounded(dd)},
            {QStringLiteral("ratioToDdFsync"), rounded(channel / dd)},
            {QStringLiteral("base64DecodeMedianMs"), rounded(decode)},
            {QStringLiteral("ratioToBase64Decode"), rounded(channel / decode)},
            {QStringLiteral("hostReceivedMs"), roundedList(streamReceivedMs)},
            {QStringLiteral("hostSyncedInPlaceMs"), roundedList(streamInPlaceMs)},
            {QStringLiteral("hostPeakIncreaseMiB"), rounded(maximum(f.SaveIncreaseMiB))},
            // The reference: the engine's own download of the same bytes as the page's Blob.
            {QStringLiteral("engineDownloadMs"), roundedList(f.EngineMs)},
            {QStringLiteral("engineDownloadMedianMs"), rounded(engine)},
            {QStringLiteral("engineBlobMs"), roundedList(f.EngineBlobMs)},
            {QStringLiteral("engineAskMs"), roundedList(f.EngineAskMs)},
            {QStringLiteral("engineTransferMs"), roundedList(f.EngineTransferMs)},
            {QStringLiteral("engineSyncMs"), roundedList(f.EngineSyncMs)},
            {QStringLiteral("engineHostPeakIncreaseMiB"), rounded(maximum(f.EngineIncreaseMiB))}};
        if (f.EngineError.isEmpty())
            line.insert(QStringLiteral("ratioToEngineDownload"), rounded(channel / engine));
        else
            line.insert(QStringLiteral("engineDownloadError"), f.EngineError);
        // A size the engine cannot download (a 4 GiB Blob fails every time) has no reference: the
        // goal is judged on the sizes that have one, and the others are named beside it.
        if (f.EngineError.isEmpty())
            mSaveRatios.append(channel / engine);
        else
            mUnreferencedSaves.append(double(f.Bytes));
        mIncreases.append(maximum(f.SaveIncreaseMiB));
        printLine(line);
    }

    void reportGoals() {
        printLine({{QStringLiteral("goals"),
                    QStringLiteral("file channel: read within 0.5x of base64 encode+decode, "
                                   "save within 1.2x of the engine's download of the page's Blob, "
                                   "host peak increase under 64 MiB")},
                   {QStringLiteral("bytesReadThroughputMet"), maximum(mReadRatios) <= 0.5},
                   {QStringLiteral("bytesSaveThroughputMet"),
                    !mSaveRatios.isEmpty() && maximum(mSaveRatios) <= 1.2},
                   {QStringLiteral("bytesSaveSizesWithoutReference"), roundedList(mUnreferencedSaves)},
                   {QStringLiteral("bytesMemoryMet"), maximum(mIncreases) < 64}});
    }

    PageRunner& mPage;
    const Settings& mSettings;
    const Baselines& mBase;
    QString mWork, mSource;
    QList<qint64> mSizes;
    std::vector<Figures> mFigures;
    std::optional<PendingDownload> mDownload;
    QByteArray mDigest;
    QList<double> mReadRatios, mSaveRatios, mIncreases, mUnreferencedSaves;
};

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    if (!home.isValid())
        fail(QStringLiteral("no temporary folder"));
    temporaryFolder = &home;
    for (const char* name :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString path = home.path() + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(path);
        qputenv(name, path.toUtf8());
    }
    QFile::setPermissions(home.path() + QStringLiteral("/XDG_RUNTIME_DIR"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The benchmark's own options are no files for the window to open.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    int programOnly = 1;
    Application app(programOnly, argv);
    QLoggingCategory::setFilterRules(
        QStringLiteral("tessavinbundle.bridge.debug=true\ntessavinbundle.files.debug=true"));
    previousHandler = qInstallMessageHandler(captureHostSplit);
    QCommandLineParser options;
    options.addOption({QStringLiteral("size-mb"), QStringLiteral("Size of the file read and saved, in MiB."),
                       QStringLiteral("N"), QStringLiteral("100")});
    options.addOption({QStringLiteral("rounds"), QStringLiteral("Measured rounds of read and of save."),
                       QStringLiteral("N"), QStringLiteral("3")});
    options.addOption({QStringLiteral("files"), QStringLiteral("Files in the listed folder."),
                       QStringLiteral("N"), QStringLiteral("10000")});
    options.addOption({QStringLiteral("list-rounds"), QStringLiteral("Measured rounds of listing."),
                       QStringLiteral("N"), QStringLiteral("9")});
    options.addOption(
        {QStringLiteral("large-gb"),
         QStringLiteral("Size of the large file of the file channel's rounds, in GiB; 0 for none."),
         QStringLiteral("N"), QStringLiteral("4")});
    options.addOption({QStringLiteral("large-rounds"), QStringLiteral("Measured rounds with the large file."),
                       QStringLiteral("N"), QStringLiteral("1")});
    options.addOption({QStringLiteral("parts"),
                       QStringLiteral("The parts to run, separated by commas: base64 (the Base64 read and "
                                      "save), listing, bytes (the file channel)."),
                       QStringLiteral("LIST"), QStringLiteral("base64,listing,bytes")});
    options.addHelpOption();
    options.process(arguments);

    Settings settings;
    settings.FileBytes = options.value(QStringLiteral("size-mb")).toLongLong() * MiB;
    settings.Rounds = options.value(QStringLiteral("rounds")).toInt();
    settings.Files = options.value(QStringLiteral("files")).toInt();
    settings.ListRounds = options.value(QStringLiteral("list-rounds")).toInt();
    settings.LargeBytes = options.value(QStringLiteral("large-gb")).toLongLong() * 1024 * MiB;
    settings.LargeRounds = options.value(QStringLiteral("large-rounds")).toInt();
    const QStringList parts =
        options.value(QStringLiteral("parts")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& part : parts)
        if (part != QLatin1String("base64") && part != QLatin1String("listing") &&
            part != QLatin1String("bytes"))
            fail(QStringLiteral("no part named %1").arg(part));
    settings.Base64 = parts.contains(QLatin1String("base64"));
    settings.Listing = parts.contains(QLatin1String("listing"));
    settings.Bytes = parts.contains(QLatin1String("bytes"));
    if (settings.FileBytes <= 0 || settings.Rounds <= 0 || settings.Files <= 0 || settings.ListRounds <= 0 ||
        settings.LargeBytes < 0 || settings.LargeRounds <= 0)
        fail(QStringLiteral("every option needs a positive number"));

    const QString work = home.path() + QStringLiteral("/work");
    const QString folder = work + QStringLiteral("/many");
    if (!QDir().mkpath(folder))
        fail(QStringLiteral("cannot create %1").arg(folder));
    const QString source = work + QStringLiteral("/source.bin");
    writeRandomFile(source, settings.Base64 || settings.Bytes ? settings.FileBytes : 0);
    for (int i = 0; settings.Listing && i < settings.Files; ++i) {
        QFile file(folder + QStringLiteral("/file-%1.txt").arg(i, 5, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(i)) <= 0)
            fail(QStringLiteral("cannot create %1").arg(file.fileName()));
    }
    const Baselines baselines = measureBaselines(settings, source, folder, work);

    BenchView view(QCoreApplication::applicationDirPath() + QStringLiteral("/resources"));
    std::unique_ptr<Rounds> rounds;
    std::unique_ptr<ByteRounds> byteRounds;
    bool completed = false;
    view.OnReady = [&] {
        auto* runner = new PageRunner(view.findChild<QWebEngineView*>()->page());
        rounds = std::make_unique<Rounds>(*runner, settings, baselines, source, folder,
                                          work + QStringLiteral("/saved.bin"));
        byteRounds = std::make_unique<ByteRounds>(*runner, settings, baselines, work, source);
        byteRounds->Finished = [&] {
            completed = true;
            view.close();
        };
        rounds->Finished = [&] {
            if (settings.Bytes)
                byteRounds->Start();
            else {
                completed = true;
                view.close();
            }
        };
        rounds->Start();
    };
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        fail(QStringLiteral("the benchmark did not finish within %1 s").arg(WholeRunLimitMs / 1000));
    });
    guard.start(WholeRunLimitMs);
    app.exec();
    // The application may end on its own (a child that stopped answering its heartbeat on a
    // machine too busy): a run cut short says so.
    if (!completed)
        fail(QStringLiteral("the application ended before the rounds were done"));
    return 0;
}
