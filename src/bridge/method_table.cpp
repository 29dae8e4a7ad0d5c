#include "bridge/method_table.h"

namespace TessavinBundle {

void MethodTable::Add(const QString& name, Handler handler) {
    mRows.push_back({name, std::move(handler)});
}

const MethodTable::Row* MethodTable::row(const QString& method) const {
    for (const Row& candidate : mRows) {
        if (candidate.Name.compare(method, Qt::CaseInsensitive) == 0)
            return &candidate;
    }
    return nullptr;
}

QString MethodTable::Find(const QString& method) const {
    const Row* found = row(method);
    return found ? found->Name : QString();
}

bool MethodTable::Dispatch(const QString& method, const Json& parameters) const {
    if (const Row* found = row(method)) {
        found->Run(parameters);
        return true;
    }
    if (mFallback)
        mFallback(method, parameters);
    return false;
}

} // namespace TessavinBundle
