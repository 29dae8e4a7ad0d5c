#pragma once
// Where the installed child came from, kept as a small record inside its folder and written by
// every install in the same step that swaps the child into place: the shipped copy of a host's
// resources (with that copy's content digest and the items it brought) or an update (with its
// version). A start compares it with the resources' copy to decide whether the shipped child
// replaces the installed one, and which files of the old shipped copy go with it.

#include <filesystem>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace TessavinBundle {

struct ChildOrigin {
    enum class Source { Shipped, Update };

    Source From = Source::Shipped;
    // "version" of the child as installed. A record whose version is not the installed child's
    // no longer describes it (the child was changed by other means) and is not trusted.
    qint64 Version = 0;
    // Shipped only: the copy's content digest (hex, ShippedChildDigest) and the relative paths
    // of the files, links and folders it brought ("/" between parts).
    QByteArray Digest;
    QStringList Items;
    // Shipped only, and may be empty: the copy's change stamps (hex, ShippedStamps) when its
    // digest was made. Equal stamps at a later start say the copy is unchanged without reading it.
    QByteArray Stamps;

    static ChildOrigin Shipped(qint64 version, QByteArray digest, QStringList items, QByteArray stamps = {});
    static ChildOrigin Update(qint64 version);
};

// The record's file inside an application folder; named so that no child would ship a file of
// that name (an archive's entry of that name is replaced by the install's own record).
QString OriginRecordOf(const QString& applicationFolder);

// The record of the child in applicationFolder; nothing when there is none, or when it is not a
// plain file, not the record's JSON, or names an item outside the folder (a path that is
// absolute or has an empty, "." or ".." part).
std::optional<ChildOrigin> ReadChildOrigin(const QString& applicationFolder);

// Writes the record into folder (a staging folder or an installed one): a new file, renamed over
// whatever held the name, never written through a link. Throws IOError or
// std::filesystem::filesystem_error.
void WriteChildOrigin(const std::filesystem::path& folder, const ChildOrigin& origin);

// Whether relative names an item inside a folder: not empty, not absolute, no empty, "." or ".."
// part, no NUL.
bool IsInsideRelativePath(const QString& relative);

} // namespace TessavinBundle
