#include "files/directory_listing.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <QDateTime>
#include <QDir>

#include "core/errors.h"
#include "core/shell_quote.h"
#include "files/type_by_name.h"
#include "platform/file_system.h"

namespace TessavinBundle {

namespace {

std::string qtDateTime(qint64 msecsSinceEpoch) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch);
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs).toStdString();
}

// Up to 9999-12-30 in UTC, so that no offset carries the year past four digits.
constexpr qint64 LastPlainSecond = 253402214399;

} // namespace

std::string ListingDateTime(qint64 msecsSinceEpoch) {
    // Written by hand: QDateTime's formatting cost more than everything else of an entry. The
    // text is the same; dates before 1970, far in the future or with offsets in seconds (old
    // local mean times) go the general way.
    const qint64 seconds = msecsSinceEpoch / 1000;
    const int millis = int(msecsSinceEpoch % 1000);
    const time_t moment = time_t(seconds);
    struct tm local {};
    if (msecsSinceEpoch < 0 || seconds > LastPlainSecond || !::localtime_r(&moment, &local) ||
        local.tm_gmtoff % 60 != 0)
        return qtDateTime(msecsSinceEpoch);
    char text[40];
    int length =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    if (local.tm_gmtoff == 0) {
        text[length++] = 'Z';
    } else {
        const long minutes = std::labs(local.tm_gmtoff) / 60;
        length += std::snprintf(text + length, sizeof text - size_t(length), "%c%02ld:%02ld",
                                local.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
    return std::string(text, size_t(length));
}

namespace {

Json describe(TypeByName& types, const QString& folder, const QString& name) {
    const QString path = folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
    const Platform::EntryStatus status = Platform::Status(path);
    const std::string shellPath = ShellQuote(path).toStdString();
    Json entry = Json::object();
    entry["path"] = shellPath;
    entry["name"] = name.toStdString();
    entry["isFolder"] = status.IsFolder;
    entry["length"] = std::uint64_t(status.Length);
    entry["creationDateTime"] = ListingDateTime(status.CreatedMsecs);
    entry["modificationDateTime"] = ListingDateTime(status.ModifiedMsecs);
    entry["isReadable"] = status.Readable;
    entry["isWriteable"] = status.Writeable;
    entry["nativePath"] = shellPath;
    entry["owner"] = status.Owner.toStdString();
    entry["permissions"] = std::int64_t(status.Permissions);
    // By name only: looking into thousands of files would make a listing crawl.
    entry["type"] = status.IsFolder ? std::string("inode/directory") : types.Of(path).toStdString();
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
        TypeByName types;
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
