#pragma once
// The MIME type of a file judged by its name alone, as QMimeDatabase judges it, remembered for
// names that can only differ in what comes before their first dot: a folder of thousands of
// "*.txt" files asks the database once.

#include <optional>
#include <string>

#include <QHash>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QString>

namespace TessavinBundle {

class TypeByName {
public:
    TypeByName();

    // The type's name for the file at path (only its name is looked at).
    QString Of(const QString& path);
    // The same for the entry name of folder (which ends with "/"), in UTF-8; valid until the
    // next call.
    const std::string& OfEntry(const QString& folder, const QString& name);

private:
    struct Known {
        QString Name;
        std::string Text;
    };
    const Known& known(const QString& folder, const QString& fileName);

    QMimeDatabase mTypes;
    // Matches every name that one of the database's patterns other than "*.<literal>" might
    // match (whole names, prefixes, character classes); such names are always asked afresh.
    // Without it (the patterns are unknown) every name is.
    std::optional<QRegularExpression> mOtherPatterns;
    // By the part of the name from its first dot on.
    QHash<QString, Known> mBySuffix;
    // The suffix last looked up and its entry, taken after the last insertion (which may move
    // the entries).
    QString mLastSuffix;
    const Known* mLast = nullptr;
    // The last type asked afresh.
    Known mAsked;
};

} // namespace TessavinBundle
