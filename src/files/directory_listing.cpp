#include "files/directory_listing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <system_error>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <utility>

#include "core/errors.h"
#include "core/json_text.h"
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
    std::string text(29, '0');
    const auto put = [&text](size_t at, int value, int digits) {
        for (size_t i = at + size_t(digits); i-- > at; value /= 10)
            text[i] = char('0' + value % 10);
    };
    put(0, local.tm_year + 1900, 4);
    text[4] = '-';
    put(5, local.tm_mon + 1, 2);
    text[7] = '-';
    put(8, local.tm_mday, 2);
    text[10] = 'T';
    put(11, local.tm_hour, 2);
    text[13] = ':';
    put(14, local.tm_min, 2);
    text[16] = ':';
    put(17, local.tm_sec, 2);
    text[19] = '.';
    put(20, millis, 3);
    if (local.tm_gmtoff == 0) {
        text.resize(24);
        text[23] = 'Z';
        return text;
    }
    const int minutes = int(std::labs(local.tm_gmtoff) / 60);
    text[23] = local.tm_gmtoff < 0 ? '-' : '+';
    put(24, minutes / 60, 2);
    text[26] = ':';
    put(27, minutes % 60, 2);
    return text;
}

namespace {

void appendKey(std::string& out, const char* key) {
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

void appendBool(std::string& out, bool value) {
    out.append(value ? "true" : "false");
}

bool isAscii(const QByteArray& bytes) {
    return std::all_of(bytes.cbegin(), bytes.cend(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What every entry of one folder shares, worked out once (once per thread describing entries).
struct FolderContext {
    const Platform::OpenFolder& Folder;
    // The folder's path ending with "/", as text and as the shell form shown for it.
    QString Prefix;
    std::string QuotedPrefix;
    TypeByName Types;
    // The last owner's name in UTF-8: a folder mostly has one or two owners.
    QString Owner;
    std::string OwnerText;
};

// Below this many entries a second thread costs more than it saves.
constexpr size_t ParallelFrom = 256;

// One entry, keys in the order the page knows them, from its name as stored.
void describe(std::string& out, FolderContext& context, const QByteArray& stored) {
    // The entry is asked for by its name as stored, in the open folder: a name that is not
    // valid in the system's encoding cannot be found again from its decoded text, and one such
    // name must not turn the whole listing into a failure. A name in ASCII is the same bytes in
    // every form.
    const bool plain = isAscii(stored);
    const QString name = plain ? QString::fromLatin1(stored) : QFile::decodeName(stored);
    const Platform::EntryStatus status = context.Folder.Status(stored);
    std::string shellPath = context.QuotedPrefix;
    if (plain)
        AppendShellQuoted(shellPath, std::string_view(stored.constData(), size_t(stored.size())));
    else
        shellPath += ShellQuote(name).toStdString();
    if (status.Owner != context.Owner) {
        context.Owner = status.Owner;
        context.OwnerText = status.Owner.toStdString();
    }
    // The path is written twice ("path" and "nativePath"), escaped once.
    std::string pathText;
    pathText.reserve(shellPath.size() + 2);
    AppendJsonString(pathText, shellPath);
    out.push_back('{');
    appendKey(out, "path");
    out += pathText;
    out.push_back(',');
    appendKey(out, "name");
    if (plain)
        AppendJsonString(out, std::string_view(stored.constData(), size_t(stored.size())));
    else
        AppendJsonString(out, name.toStdString());
    out.push_back(',');
    appendKey(out, "isFolder");
    appendBool(out, status.IsFolder);
    out.push_back(',');
    appendKey(out, "length");
    AppendJsonNumber(out, static_cast<unsigned long long>(status.Length));
    out.push_back(',');
    appendKey(out, "creationDateTime");
    const std::string created = ListingDateTime(status.CreatedMsecs);
    AppendJsonString(out, created);
    out.push_back(',');
    appendKey(out, "modificationDateTime");
    // Often the same moment: a file written once.
    AppendJsonString(
        out, status.ModifiedMsecs == status.CreatedMsecs ? created : ListingDateTime(status.ModifiedMsecs));
    out.push_back(',');
    appendKey(out, "isReadable");
    appendBool(out, status.Readable);
    out.push_back(',');
    appendKey(out, "isWriteable");
    appendBool(out, status.Writeable);
    out.push_back(',');
    appendKey(out, "nativePath");
    out += pathText;
    out.push_back(',');
    appendKey(out, "owner");
    AppendJsonString(out, context.OwnerText);
    out.push_back(',');
    appendKey(out, "permissions");
    AppendJsonNumber(out, static_cast<long long>(status.Permissions));
    out.push_back(',');
    appendKey(out, "type");
    // By name only: looking into thousands of files would make a listing crawl.
    if (status.IsFolder)
        AppendJsonString(out, std::string_view("inode/directory"));
    else
        AppendJsonString(out, context.Types.OfEntry(context.Prefix, name));
    out.push_back('}');
}

} // namespace

std::optional<std::string> DirectoryListingText(const QString& requestedPath, const QString& nativePath) {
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
        Platform::OpenFolder open(folder);
        const std::vector<QByteArray> names = open.EntryNames();
        const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
        const std::string quotedPrefix = ShellQuote(prefix).toStdString();
        // About what an entry takes, so that the text rarely moves while it grows.
        const size_t entryBytes = 400 + size_t(folder.size());
        // Describes names[begin, end) one after another, separated by commas.
        const auto describeRange = [&](std::string& out, size_t begin, size_t end) {
            FolderContext context{open, prefix, quotedPrefix, {}, {}, {}};
            for (size_t at = begin; at < end; ++at) {
                if (at > begin)
                    out.push_back(',');
                describe(out, context, names[at]);
            }
        };
        // Each entry costs a few system calls and is written on its own: a large folder's
        // second half is described on a thread of its own and joined on in order. The other
        // core is otherwise idle while the page waits for the answer.
        size_t half = names.size() >= ParallelFrom ? names.size() / 2 : names.size();
        std::future<std::string> tail;
        if (half < names.size()) {
            try {
                tail = std::async(std::launch::async, [&] {
                    std::string text;
                    text.reserve((names.size() - half) * entryBytes);
                    describeRange(text, half, names.size());
                    return text;
                });
            } catch (const std::system_error&) {
                // No thread to be had: all on this one.
                half = names.size();
            }
        }
        std::string out;
        out.reserve(names.size() * entryBytes + 64);
        out.append(R"({"path":)");
        AppendJsonString(out, requestedPath.toStdString());
        out.append(R"(,"children":[)");
        try {
            describeRange(out, 0, half);
        } catch (...) {
            // The other thread uses the names and the folder: it ends before they go.
            if (tail.valid())
                tail.wait();
            throw;
        }
        if (tail.valid()) {
            const std::string rest = tail.get();
            if (half > 0)
                out.push_back(',');
            out += rest;
        }
        out.append("]}");
        return out;
    } catch (const IOError&) {
        return std::string("{}");
    }
}

std::optional<Json> DirectoryListing(const QString& requestedPath, const QString& nativePath) {
    std::optional<std::string> text = DirectoryListingText(requestedPath, nativePath);
    if (!text)
        return std::nullopt;
    return Json::parse(*text);
}

} // namespace TessavinBundle
