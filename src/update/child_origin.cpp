/*
 * Reads and writes the JSON record that says whether the child in an application folder was
 * shipped or came from an update. ReadChildOrigin returns nothing for any record it cannot fully
 * accept, so callers treat a damaged or foreign record as absent. WriteChildOrigin builds the same
 * fields and replaces the record by writing a fresh file and renaming it over the old name.
 */
#include "update/child_origin.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "core/json.h"
#include "platform/new_file.h"

namespace fs = std::filesystem;

namespace TessavinBundle {

namespace {
constexpr auto RecordName = ".tessavinbundle-origin";
constexpr auto NewRecordName = ".tessavinbundle-origin.new";
// A record lists every item of a shipped child; no real child comes near this.
constexpr qint64 LargestRecord = 16 * 1024 * 1024;

QByteArray readRecord(const QString& path) {
    // O_NOFOLLOW makes opening fail when the record's name is a link, so the record reads as
    // absent.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    QFile file;
    // When QFile cannot take the descriptor, it does not close it, so it is closed here. Once
    // QFile takes it, AutoCloseHandle closes it with the file.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    // An oversized record reads as empty, the same as no record.
    if (file.size() > LargestRecord)
        return {};
    return file.readAll();
}

bool isHexDigest(const std::string& text) {
    // Exactly 64 lowercase hex characters; upper case is refused.
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}
} // namespace

ChildOrigin ChildOrigin::Shipped(qint64 version, QByteArray digest, QStringList items, QByteArray stamps) {
    return {Source::Shipped, version, std::move(digest), std::move(items), std::move(stamps)};
}

ChildOrigin ChildOrigin::Update(qint64 version) {
    return {Source::Update, version, {}, {}, {}};
}

QString OriginRecordOf(const QString& applicationFolder) {
    return QDir(applicationFolder).filePath(QLatin1String(RecordName));
}

bool IsInsideRelativePath(const QString& relative) {
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')) || relative.contains(QChar(0)))
        return false;
    for (const QString& part : relative.split(QLatin1Char('/')))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    return true;
}

std::optional<ChildOrigin> ReadChildOrigin(const QString& applicationFolder) {
    const QByteArray text = readRecord(OriginRecordOf(applicationFolder));
    if (text.isEmpty())
        return std::nullopt;
    const Json record = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (!record.is_object())
        return std::nullopt;
    const auto from = record.find("from");
    const auto version = record.find("version");
    if (from == record.end() || !from->is_string() || version == record.end() ||
        !version->is_number_integer())
        return std::nullopt;
    // An update record needs only its version; other fields are ignored.
    if (*from == "update")
        return ChildOrigin::Update(version->get<qint64>());
    if (*from != "shipped")
        return std::nullopt;
    const auto digest = record.find("digest");
    const auto items = record.find("items");
    if (digest == record.end() || !digest->is_string() || !isHexDigest(digest->get<std::string>()) ||
        items == record.end() || !items->is_array())
        return std::nullopt;
    QStringList names;
    // One bad item (not text, or a path leaving the folder) discards the whole record, not just
    // that item.
    for (const Json& item : *items) {
        if (!item.is_string())
            return std::nullopt;
        const QString name = QString::fromStdString(item.get<std::string>());
        if (!IsInsideRelativePath(name))
            return std::nullopt;
        names << name;
    }
    // Stamps are a shortcut only: a record without them, or with ones of another form, is read
    // all the same, and the copy is then read to compare.
    const auto stamps = record.find("stamps");
    QByteArray stampText;
    if (stamps != record.end() && stamps->is_string() && isHexDigest(stamps->get<std::string>()))
        stampText = QByteArray::fromStdString(stamps->get<std::string>());
    return ChildOrigin::Shipped(version->get<qint64>(), QByteArray::fromStdString(digest->get<std::string>()),
                                names, stampText);
}

void WriteChildOrigin(const fs::path& folder, const ChildOrigin& origin) {
    Json record = Json::object();
    // Only a shipped record carries digest, items and stamps, matching what ReadChildOrigin
    // demands.
    record["from"] = origin.From == ChildOrigin::Source::Shipped ? "shipped" : "update";
    record["version"] = origin.Version;
    if (origin.From == ChildOrigin::Source::Shipped) {
        record["digest"] = origin.Digest.toStdString();
        Json items = Json::array();
        for (const QString& item : origin.Items)
            items.push_back(item.toStdString());
        record["items"] = std::move(items);
        if (!origin.Stamps.isEmpty())
            record["stamps"] = origin.Stamps.toStdString();
    }
    const std::string text = record.dump(1) + "\n";
    const fs::path fresh = folder / NewRecordName;
    // A leftover file from an interrupted write is removed first, so NewFile starts from an empty
    // name.
    fs::remove(fresh);
    {
        // The block closes the file before the rename, so the record is complete under its final
        // name.
        Platform::NewFile file(fresh);
        file.Write(text.data(), qint64(text.size()));
        file.SetMode(0644);
    }
    // A rename replaces a link in the record's place, never what it points to.
    fs::rename(fresh, folder / RecordName);
}

} // namespace TessavinBundle
