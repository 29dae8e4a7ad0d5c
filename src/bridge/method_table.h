#pragma once
// The page's method names mapped to the services behind them. Rows are tried in the order they
// were added and the first whose name matches wins; names are compared whole, letter case
// ignored. A name that matches no row goes to the fallback.

#include <functional>
#include <vector>

#include <QString>

#include "core/json.h"

namespace TessavinBundle {

class MethodTable {
public:
    using Handler = std::function<void(const Json& parameters)>;
    using Fallback = std::function<void(const QString& method, const Json& parameters)>;

    void Add(const QString& name, Handler handler);
    void SetFallback(Fallback fallback) { mFallback = std::move(fallback); }

    // The row's own spelling of method, or an empty text when no row has it.
    QString Find(const QString& method) const;
    // Runs the matching row, or the fallback; returns whether a row matched.
    bool Dispatch(const QString& method, const Json& parameters) const;

private:
    struct Row {
        QString Name;
        Handler Run;
    };
    const Row* row(const QString& method) const;

    std::vector<Row> mRows;
    Fallback mFallback;
};

} // namespace TessavinBundle
