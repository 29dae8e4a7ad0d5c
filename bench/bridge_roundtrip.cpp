// Page-to-answer round trip of the bridge: from the page's call of "internal_settingRead"
// until the answer has come back to the page through the child's event stream, side by side
// with a plain fetch() from the same page to the same child. The host, the child and the web
// engine are the real ones; the data folder is a temporary one.
//
// With --in-flight N above 1, each round makes N calls at once and waits for all of them, and
// the fetch() side the same with N fetches; the figures are then per round, and per request
// (a round's time divided by N).
//
// Usage: tessavinbundle-bench-bridge [--rounds N] [--secure] [--in-flight N]
// Prints one JSON line with the medians, 90th percentiles and the ratio; with one call in flight
// then a line with the split of a call (see SplitScript).

#include <QCommandLineParser>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "bundle/application.h"
#include "bundle/view.h"

namespace {

using namespace TessavinBundle;

// What the page runs: a warm-up, then alternating rounds of both kinds, so that a slow moment
// of the machine falls on both alike.
const char* const PageScript = R"JS(
(async (rounds) => {
  const demo = window.TessavinBundleDemo;
  await demo.introduced;
  const median = (values) => { const s = [...values].sort((a, b) => a - b); const m = s.length >> 1;
                               return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
  const p90 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length * 0.9)];
  const bridge = [], plain = [];
  const inFlight = %2;
  const settingRead = async (i, j) => {
    const answer = await demo.call("internal_settingRead", { name: "bench" + j, value: String(i) });
    if (!answer || answer.value !== String(i)) throw new Error("wrong answer " + JSON.stringify(answer));
  };
  const tokenFetch = async () => {
    const response = await fetch("/bundle/token", { cache: "no-store" });
    await response.json();
  };
  const batch = async (one) => {
    const t0 = performance.now();
    await Promise.all(Array.from({ length: inFlight }, (_, j) => one(j)));
    return performance.now() - t0;
  };
  const viaBridge = (i) => batch((j) => settingRead(i, j));
  const viaFetch = () => batch(tokenFetch);
  for (let i = 0; i < 20; i++) { await viaBridge(i); await viaFetch(); }
  for (let i = 0; i < rounds; i++) { bridge.push(await viaBridge(i)); plain.push(await viaFetch()); }
  return JSON.stringify({ rounds, inFlight, bridgeMedianMs: median(bridge), bridgeP90Ms: p90(bridge),
                          fetchMedianMs: median(plain), fetchP90Ms: p90(plain),
                          bridgePerRequestMs: median(bridge) / inFlight,
                          fetchPerRequestMs: median(plain) / inFlight,
                          ratio: median(bridge) / median(plain) });
})(%1)
)JS";

// The split, after the measured rounds (serial calls only): each call's start and end on the
// wall clock the host shares with the page, to be set beside the moment the host's post of the
// answer came back from the child; and the page's bridge alone (page to host, the host's handling,
// back to the page), its answer then coming on the stream unmeasured.
const char* const SplitScript = R"JS(
(async (rounds) => {
  const demo = window.TessavinBundleDemo;
  await demo.introduced;
  const epoch = () => performance.timeOrigin + performance.now();
  const calls = [], hops = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = epoch();
    const answer = await demo.call("internal_settingRead", { name: "benchSplit", value: String(i) });
    const t1 = epoch();
    if (!answer || answer.value !== String(i)) throw new Error("wrong answer " + JSON.stringify(answer));
    calls.push([t0, t1]);
  }
  const token = await demo.currentToken();
  for (let i = 0; i < rounds; i++) {
    const body = JSON.stringify({ method: "internal_settingRead", parameters: { name: "benchHop", value: String(i) } });
    const t0 = performance.now();
    await demo.request(token, body);
    hops.push(performance.now() - t0);
    // The answer's way through the page stays out of the next hop.
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  return JSON.stringify({ calls, hops });
})(%1)
)JS";

// When the host's posts came back from the child, in ms on the wall clock (the sender's thread
// logs each).
std::mutex postedLock;
std::vector<double> postedAt;
QtMessageHandler previousHandler = nullptr;

void capturePosts(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtDebugMsg && context.category && qstrcmp(context.category, "tessavinbundle.bridge") == 0) {
        if (message.startsWith(QLatin1String("Posted "))) {
            const double at = double(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()) /
                              1000;
            std::lock_guard lock(postedLock);
            postedAt.push_back(at);
        }
        return;
    }
    previousHandler(type, context, message);
}

double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The split's line: medians of the call, of its part until the host's post came back, of the
// rest, and of the page's bridge alone.
QString splitLine(const QString& result) {
    const QJsonObject figures = QJsonDocument::fromJson(result.toUtf8()).object();
    std::vector<double> posts;
    {
        std::lock_guard lock(postedLock);
        posts = postedAt;
    }
    std::sort(posts.begin(), posts.end());
    std::vector<double> whole, untilPosted, afterPosted, hops;
    for (const QJsonValue& call : figures.value(QLatin1String("calls")).toArray()) {
        const double start = call.toArray().at(0).toDouble(), end = call.toArray().at(1).toDouble();
        whole.push_back(end - start);
        // The call's own post: the first that came back after it started.
        const auto post = std::lower_bound(posts.begin(), posts.end(), start);
        if (post == posts.end() || *post > end)
            continue;
        untilPosted.push_back(*post - start);
        afterPosted.push_back(end - *post);
    }
    for (const QJsonValue& hop : figures.value(QLatin1String("hops")).toArray())
        hops.push_back(hop.toDouble());
    const auto r = [](double value) { return std::round(value * 1000) / 1000; };
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("split"), QStringLiteral("serial round trip")},
                                  {QStringLiteral("rounds"), int(whole.size())},
                                  {QStringLiteral("callMedianMs"), r(median(whole))},
                                  {QStringLiteral("matchedToPost"), int(untilPosted.size())},
                                  {QStringLiteral("untilPostAnsweredMedianMs"), r(median(untilPosted))},
                                  {QStringLiteral("afterPostAnsweredMedianMs"), r(median(afterPosted))},
                                  {QStringLiteral("pageBridgeHopMedianMs"), r(median(hops))}})
            .toJson(QJsonDocument::Compact));
}

class BenchView : public View {
public:
    BenchView(const QString& resources, bool secure) : View(resources), mSecure(secure) { resize(900, 800); }
    std::function<void()> OnReady;

protected:
    void Opening() override {
        Project().BundleID = QStringLiteral("com.tessavinbundle.demo");
        Project().ExecutableName = QStringLiteral("tessavinbundleweb");
        Project().Secure = mSecure;
    }
    void Ready() override {
        if (OnReady)
            std::exchange(OnReady, nullptr)();
    }

private:
    bool mSecure;
};

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
        const QString path = home.path() + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(path);
        qputenv(name, path.toUtf8());
    }
    // The benchmark's own options are no files for the window to open.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    int programOnly = 1;
    Application app(programOnly, argv);
    QCommandLineParser options;
    options.addOption({QStringLiteral("rounds"), QStringLiteral("Measured rounds of each kind."),
                       QStringLiteral("N"), QStringLiteral("300")});
    options.addOption({QStringLiteral("secure"), QStringLiteral("Run the child over HTTPS.")});
    options.addOption({QStringLiteral("in-flight"), QStringLiteral("Calls (and fetches) in flight at once."),
                       QStringLiteral("N"), QStringLiteral("1")});
    options.addHelpOption();
    options.process(arguments);

    BenchView view(QCoreApplication::applicationDirPath() + QStringLiteral("/resources"),
                   options.isSet("secure"));
    const int rounds = options.value("rounds").toInt();
    const int inFlight = std::max(1, options.value("in-flight").toInt());
    int status = 1;
    // Runs a page script that resolves with a text; runJavaScript does not wait for promises,
    // so the result is fetched once it is there.
    const auto runPage = [&view](QWebEnginePage* page, const QString& script,
                                 std::function<void(const QString&)> done) {
        page->runJavaScript(
            QStringLiteral(
                "window.__benchResult = ''; (%1).then((r) => { window.__benchResult = r; }, (e) => { "
                "window.__benchResult = JSON.stringify({error: String(e)}); }), 0")
                .arg(script));
        auto* poll = new QTimer(&view);
        QObject::connect(poll, &QTimer::timeout, &view, [page, poll, done] {
            page->runJavaScript(QStringLiteral("window.__benchResult || ''"),
                                [poll, done](const QVariant& value) {
                                    const QString text = value.toString();
                                    if (text.isEmpty() || !poll->isActive())
                                        return;
                                    poll->stop();
                                    poll->deleteLater();
                                    done(text);
                                });
        });
        poll->start(200);
    };
    view.OnReady = [&] {
        QWebEnginePage* page = view.findChild<QWebEngineView*>()->page();
        runPage(page, QString::fromLatin1(PageScript).arg(rounds).arg(inFlight),
                [&, page](const QString& text) {
                    std::printf("%s\n", qPrintable(text));
                    std::fflush(stdout);
                    status = text.contains(QLatin1String("\"error\"")) ? 1 : 0;
                    if (status != 0 || inFlight > 1) {
                        view.close();
                        return;
                    }
                    // The split's rounds log the host's posts, which the measured rounds did not.
                    previousHandler = qInstallMessageHandler(capturePosts);
                    QLoggingCategory::setFilterRules(QStringLiteral("tessavinbundle.bridge.debug=true"));
                    runPage(page, QString::fromLatin1(SplitScript).arg(std::min(rounds, 200)),
                            [&](const QString& split) {
                                QLoggingCategory::setFilterRules(
                                    QStringLiteral("tessavinbundle.bridge.debug=false"));
                                if (split.contains(QLatin1String("\"error\""))) {
                                    std::printf("%s\n", qPrintable(split));
                                    status = 1;
                                } else {
                                    std::printf("%s\n", qPrintable(splitLine(split)));
                                }
                                std::fflush(stdout);
                                view.close();
                            });
                });
    };
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        std::fprintf(stderr, "the benchmark did not finish in time\n");
        QCoreApplication::exit(1);
    });
    guard.start(600000);
    app.exec();
    return status;
}
