#pragma once
// Talking to the page in a bundle window from a test: run a script, wait for its promise.

#include <QString>
#include <QWebEnginePage>

#include "core/json.h"

namespace TessavinBundle::Testing {

// The outcome of a page expression that may return a promise: {"ok": true, "value": ...} or
// {"ok": false, "error": "..."}; {"ok": false, "error": "timed out"} when it did not settle.
Json PageEvaluate(QWebEnginePage* page, const QString& expression, int timeoutMs = 20000);

// The value of a page expression that must succeed; an empty JSON value (and a test failure)
// when it did not.
Json PageValue(QWebEnginePage* page, const QString& expression, int timeoutMs = 20000);

// A JavaScript string literal for text.
QString ScriptText(const QString& text);

} // namespace TessavinBundle::Testing
