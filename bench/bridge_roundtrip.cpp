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
// Prints one JSON line with the medians, 90th percentiles and the ratio.

#include <QCommandLineParser>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <algorithm>
#include <cstdio>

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
    int status = 1;
    view.OnReady = [&] {
        QWebEnginePage* page = view.findChild<QWebEngineView*>()->page();
        // runJavaScript does not wait for promises: the result is fetched once it is there.
        auto* poll = new QTimer(&view);
        const QString fetch = QStringLiteral("window.__benchResult || ''");
        page->runJavaScript(
            QStringLiteral("(%1).then((r) => { window.__benchResult = r; }, (e) => { window.__benchResult "
                           "= JSON.stringify({error: String(e)}); }), 0")
                .arg(QString::fromLatin1(PageScript)
                         .arg(options.value("rounds").toInt())
                         .arg(std::max(1, options.value("in-flight").toInt()))));
        QObject::connect(poll, &QTimer::timeout, &view, [&, page, poll, fetch] {
            page->runJavaScript(fetch, [&, poll](const QVariant& value) {
                const QString text = value.toString();
                if (text.isEmpty())
                    return;
                poll->stop();
                std::printf("%s\n", qPrintable(text));
                std::fflush(stdout);
                status = text.contains(QLatin1String("\"error\"")) ? 1 : 0;
                view.close();
            });
        });
        poll->start(200);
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
