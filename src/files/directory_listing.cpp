#include "files/directory_listing.h"

#include <QDir>
#include <QMimeDatabase>

#include "core/errors.h"
#include "core/shell_quote.h"
#include "platform/file_system.h"

namespace TessavinBundle {

QString ListingDateTime(const QDateTime& time) {
    const QDateTime local = time.toLocalTime();
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

namespace {

// The file type by name only: looking into thousands of files would make a listing crawl.
QString typeName(const QMimeDatabase& types, const QString& path, bool isFolder) {
    if (isFolder)
        return QStringLiteral("inode/directory");
    return types.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
}

Json describe(const QMimeDatabase& types, const QString& folder, const QString& name) {
    const QString path = folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
    const Platform::EntryStatus status = Platform::Status(path);
    const std::string shellPath = ShellQuote(path).toStdString();
    Json entry = Json::object();
    entry["path"] = shellPath;
    entry["name"] = name.toStdString();
    entry["isFolder"] = status.IsFolder;
    entry["length"] = std::uint64_t(status.Length);
    entry["creationDateTime"] = ListingDateTime(status.Created).toStdString();
    entry["modificationDateTime"] = ListingDateTime(status.Modified).toStdString();
    entry["isReadable"] = status.Readable;
    entry["isWriteable"] = status.Writeable;
    entry["nativePath"] = shellPath;
    entry["owner"] = status.Owner.toStdString();
    entry["permissions"] = std::int64_t(status.Permissions);
    entry["type"] = typeName(types, path, status.IsFolder).toStdString();
    return entry;
}

} // namespace

std::optional<Json> DirectoryListing(const QString& requestedPath, const QString& nativePath) {
    // Taken as it stands: ".." after a link climbs from the link's target, which only the
    // system knows; collapsing it as text would name another folder.
    const QString folder =
        QDir::isAbsolutePath(nativePath) ? nativePath : QDir::currentPath() + QLatin1Char('/') + nativePath;
    try {
        // Nothing there at all, or a file, is no failure: the page gets no reply.
        try {
            if (!Platform::Status(folder).IsFolder)
                return std::nullopt;
        } catch (const IOError& error) {
            if (error.ErrorNumber() == ENOENT || error.ErrorNumber() == ENOTDIR)
                return std::nullopt;
            throw;
        }
        const QStringList names = Platform::FolderEntries(folder);
        const QMimeDatabase types;
        Json children = Json::array();
        children.get_ref<Json::array_t&>().reserve(size_t(names.size()));
        for (const QString& name : names)
            children.push_back(describe(types, folder, name));
        Json reply = Json::object();
        reply["path"] = requestedPath.toStdString();
        reply["children"] = std::move(children);
        return reply;
    } catch (const IOError&) {
        return Json::object();
    }
}

} // namespace TessavinBundle
