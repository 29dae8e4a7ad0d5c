#include "files/type_by_name.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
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

// The patterns of the shared MIME database as its "globs2" files list them ("weight:type:
// pattern[:flags]"), in every folder the database is read from. Asking QMimeType for its
// patterns would parse a thousand XML files. Empty when a folder has no such file or no
// folder is found (the built-in database): then nothing is remembered.
std::optional<QStringList> sharedPatterns() {
    const QStringList folders = QStandardPaths::locateAll(
        QStandardPaths::GenericDataLocation, QStringLiteral("mime"), QStandardPaths::LocateDirectory);
    QStringList patterns;
    bool any = false;
    for (const QString& folder : folders) {
        const QDir dir(folder);
        if (!dir.exists(QStringLiteral("mime.cache")) && !dir.exists(QStringLiteral("packages")))
            continue;
        QFile globs(dir.filePath(QStringLiteral("globs2")));
        if (!globs.open(QIODevice::ReadOnly))
            return std::nullopt;
        any = true;
        while (!globs.atEnd()) {
            const QByteArray line = globs.readLine().trimmed();
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            const QList<QByteArray> fields = line.split(':');
            if (fields.size() < 3)
                return std::nullopt;
            patterns.append(QString::fromUtf8(fields[2]));
        }
    }
    if (!any)
        return std::nullopt;
    return patterns;
}

// One expression for every pattern that is not "*.<literal>"; nullopt when the patterns are
// not known.
std::optional<QRegularExpression> otherPatterns() {
    const std::optional<QStringList> patterns = sharedPatterns();
    if (!patterns)
        return std::nullopt;
    QStringList alternatives;
    for (const QString& pattern : *patterns)
        if (!isPlainSuffixPattern(pattern))
            alternatives.append(QRegularExpression::wildcardToRegularExpression(pattern));
    // Without regard to case: matching more names than the database would only cost a lookup.
    QRegularExpression expression(alternatives.isEmpty() ? QStringLiteral("(?!)")
                                                         : alternatives.join(QLatin1Char('|')),
                                  QRegularExpression::CaseInsensitiveOption);
    if (!expression.isValid())
        return std::nullopt;
    expression.optimize();
    return expression;
}

// Read once per process: the database's files change only with installed packages.
const std::optional<QRegularExpression>& knownOtherPatterns() {
    static const std::optional<QRegularExpression> expression = otherPatterns();
    return expression;
}

} // namespace

TypeByName::TypeByName() : mOtherPatterns(knownOtherPatterns()) {}

const TypeByName::Known& TypeByName::known(const QString& folder, const QString& fileName) {
    const auto ask = [&] {
        const QString name = mTypes.mimeTypeForFile(folder + fileName, QMimeDatabase::MatchExtension).name();
        return Known{name, name.toStdString()};
    };
    if (!mOtherPatterns || mOtherPatterns->match(fileName).hasMatch()) {
        mAsked = ask();
        return mAsked;
    }
    const qsizetype dot = fileName.indexOf(QLatin1Char('.'));
    const QStringView suffix = dot < 0 ? QStringView() : QStringView(fileName).mid(dot);
    // Names in a folder mostly come in runs of one suffix: the last one is looked at first.
    if (mLast && suffix == mLastSuffix)
        return *mLast;
    mLastSuffix = suffix.toString();
    if (const auto found = mBySuffix.constFind(mLastSuffix); found != mBySuffix.cend())
        mLast = &*found;
    else
        mLast = &*mBySuffix.insert(mLastSuffix, ask());
    return *mLast;
}

QString TypeByName::Of(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return known(path.left(slash + 1), path.mid(slash + 1)).Name;
}

const std::string& TypeByName::OfEntry(const QString& folder, const QString& name) {
    return known(folder, name).Text;
}

} // namespace TessavinBundle
