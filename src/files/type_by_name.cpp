#include "files/type_by_name.h"

#include <QStringList>

namespace TessavinBundle {

namespace {

bool isWildcard(QChar c) {
    return c == QLatin1Char('*') || c == QLatin1Char('?') || c == QLatin1Char('[');
}

// "*.<literal>" matches exactly the names ending in ".<literal>", and such an ending lies in
// the part of the name from its first dot on.
bool isPlainSuffixPattern(const QString& pattern) {
    if (!pattern.startsWith(QLatin1String("*.")))
        return false;
    for (qsizetype i = 2; i < pattern.size(); ++i)
        if (isWildcard(pattern[i]))
            return false;
    return true;
}

QRegularExpression otherPatterns(const QMimeDatabase& types) {
    QStringList alternatives;
    for (const QMimeType& type : types.allMimeTypes())
        for (const QString& pattern : type.globPatterns())
            if (!isPlainSuffixPattern(pattern))
                alternatives.append(QRegularExpression::wildcardToRegularExpression(pattern));
    if (alternatives.isEmpty())
        return {};
    // Without regard to case: matching more names than the database would only costs a lookup.
    QRegularExpression expression(alternatives.join(QLatin1Char('|')),
                                  QRegularExpression::CaseInsensitiveOption);
    expression.optimize();
    return expression;
}

} // namespace

TypeByName::TypeByName() : mOtherPatterns(otherPatterns(mTypes)) {}

QString TypeByName::Of(const QString& path) {
    const auto ask = [&] { return mTypes.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name(); };
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (mOtherPatterns.isValid() && !mOtherPatterns.pattern().isEmpty() &&
        mOtherPatterns.match(fileName).hasMatch())
        return ask();
    const qsizetype dot = fileName.indexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QString() : fileName.mid(dot);
    if (const auto found = mBySuffix.constFind(suffix); found != mBySuffix.cend())
        return *found;
    const QString type = ask();
    mBySuffix.insert(suffix, type);
    return type;
}

} // namespace TessavinBundle
