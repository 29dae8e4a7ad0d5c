#include "page_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <memory>

namespace TessavinBundle::Testing {

namespace {
// Runs a script and waits for its own (synchronous) result.
QVariant run(QWebEnginePage* page, const QString& script, int timeoutMs) {
    // Shared with the callback: one that comes after the wait gave up (the engine calls every
    // pending one when the page goes) must not write into a frame that has returned.
    struct Outcome {
        bool Done = false;
        QVariant Result;
    };
    const auto outcome = std::make_shared<Outcome>();
    page->runJavaScript(script, [outcome](const QVariant& value) {
        outcome->Result = value;
        outcome->Done = true;
    });
    // A script that does not answer in time gives an invalid value.
    static_cast<void>(QTest::qWaitFor([&] { return outcome->Done; }, timeoutMs));
    return outcome->Result;
}
} // namespace

QString ScriptText(const QString& text) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact))
        .chopped(1)
        .mid(1);
}

Json PageEvaluate(QWebEnginePage* page, const QString& expression, int timeoutMs) {
    static int next = 0;
    const QString slot = QStringLiteral("t%1").arg(++next);
    run(page,
        QStringLiteral(
            "(() => { const r = window.__testResults = window.__testResults || {};"
            " (async () => (%1))().then("
            "  (v) => { r.%2 = JSON.stringify({ok: true, value: v === undefined ? null : v}); },"
            "  (e) => { r.%2 = JSON.stringify({ok: false, error: String(e && e.message || e)}); });"
            " return 0; })()")
            .arg(expression, slot),
        5000);
    QString text;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            const QVariant value =
                run(page, QStringLiteral("(window.__testResults || {}).%1 || ''").arg(slot), 5000);
            text = value.toString();
            return !text.isEmpty();
        },
        timeoutMs));
    if (text.isEmpty())
        return Json{{"ok", false}, {"error", "timed out"}};
    return Json::parse(text.toStdString());
}

Json PageValue(QWebEnginePage* page, const QString& expression, int timeoutMs) {
    const Json outcome = PageEvaluate(page, expression, timeoutMs);
    EXPECT_TRUE(outcome.value("ok", false)) << expression.toStdString() << ": " << outcome.dump();
    return outcome.value("ok", false) ? outcome["value"] : Json();
}

} // namespace TessavinBundle::Testing
