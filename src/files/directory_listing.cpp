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

// Appends ListingDateTime's text to out. Written by hand: QDateTime's formatting cost more than
// everything else of an entry. The text is the same; dates before 1970, far in the future or
// with offsets in seconds (old local mean times) go the general way.
void appendDateTime(std::string& out, qint64 msecsSinceEpoch) {
    const qint64 seconds = msecsSinceEpoch / 1000;
    const int millis = int(msecsSinceEpoch % 1000);
    const time_t moment = time_t(seconds);
    struct tm local {};
    if (msecsSinceEpoch < 0 || seconds > LastPlainSecond || !::localtime_r(&moment, &local) ||
        local.tm_gmtoff % 60 != 0) {
        out += qtDateTime(msecsSinceEpoch);
        return;
    }
    char text[29];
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
        text[23] = 'Z';
        out.append(text, 24);
        return;
    }
    const int minutes = int(std::labs(local.tm_gmtoff) / 60);
    text[23] = local.tm_gmtoff < 0 ? '-' : '+';
    put(24, minutes / 60, 2);
    text[26] = ':';
    put(27, minutes % 60, 2);
    out.append(text, sizeof text);
}

// A piece of the answer's fixed text.
template <size_t Size> void appendLiteral(std::string& out, const char (&text)[Size]) {
    out.append(text, Size - 1);
}

void appendBool(std::string& out, bool value) {
    if (value)
        appendLiteral(out, "true");
    else
        appendLiteral(out, "false");
}

bool isAscii(const QByteArray& bytes) {
    return std::all_of(bytes.cbegin(), bytes.cend(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

std::string ListingDateTime(qint64 msecsSinceEpoch) {
    std::string text;
    appendDateTime(text, msecsSinceEpoch);
    return text;
}

namespace {

// What every entry of one folder shares, worked out once (once per thread describing entries).
struct FolderContext {
    FolderContext(const Platform::OpenFolder& folder, QString prefix, std::string quotedPrefix)
        : Folder(folder), Prefix(std::move(prefix)), QuotedPrefix(std::move(quotedPrefix)) {}

    const Platform::OpenFolder& Folder;
    // The folder's path ending with "/", as text and as the shell form shown for it.
    QString Prefix;
    std::string QuotedPrefix;
    TypeByName Types;
    // The last owner and the last type, and their JSON text: a folder mostly has one or two
    // owners and runs of one type.
    QString Owner;
    std::string OwnerJson = "\"\"";
    std::string Type;
    std::string TypeJson = "\"\"";
    // Reused for every entry: the shell form of its path, and that as JSON text.
    std::string ShellPath;
    std::string PathJson;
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
    context.ShellPath.assign(context.QuotedPrefix);
    if (plain)
        AppendShellQuoted(context.ShellPath, std::string_view(stored.constData(), size_t(stored.size())));
    else
        context.ShellPath += ShellQuote(name).toStdString();
    if (status.Owner != context.Owner) {
        context.Owner = status.Owner;
        context.OwnerJson.clear();
        AppendJsonString(context.OwnerJson, status.Owner.toStdString());
    }
    // The path is written twice ("path" and "nativePath"), escaped once.
    context.PathJson.clear();
    AppendJsonString(context.PathJson, context.ShellPath);
    appendLiteral(out, R"({"path":)");
    out += context.PathJson;
    appendLiteral(out, R"(,"name":)");
    if (plain)
        AppendJsonString(out, std::string_view(stored.constData(), size_t(stored.size())));
    else
        AppendJsonString(out, name.toStdString());
    appendLiteral(out, R"(,"isFolder":)");
    appendBool(out, status.IsFolder);
    appendLiteral(out, R"(,"length":)");
    AppendJsonNumber(out, static_cast<unsigned long long>(status.Length));
    // Date texts hold nothing that JSON escapes.
    appendLiteral(out, R"(,"creationDateTime":")");
    const size_t createdAt = out.size();
    appendDateTime(out, status.CreatedMsecs);
    const size_t createdLength = out.size() - createdAt;
    appendLiteral(out, R"(","modificationDateTime":")");
    // Often the same moment: a file written once.
    if (status.ModifiedMsecs == status.CreatedMsecs)
        out.append(out, createdAt, createdLength);
    else
        appendDateTime(out, status.ModifiedMsecs);
    appendLiteral(out, R"(","isReadable":)");
    appendBool(out, status.Readable);
    appendLiteral(out, R"(,"isWriteable":)");
    appendBool(out, status.Writeable);
    appendLiteral(out, R"(,"nativePath":)");
    out += context.PathJson;
    appendLiteral(out, R"(,"owner":)");
    out += context.OwnerJson;
    appendLiteral(out, R"(,"permissions":)");
    AppendJsonNumber(out, static_cast<long long>(status.Permissions));
    appendLiteral(out, R"(,"type":)");
    // By name only: looking into thousands of files would make a listing crawl.
    if (status.IsFolder) {
        appendLiteral(out, R"("inode/directory")");
    } else {
        const std::string& type = context.Types.OfEntry(context.Prefix, name);
        if (type != context.Type) {
            context.Type = type;
            context.TypeJson.clear();
            AppendJsonString(context.TypeJson, type);
        }
        out += context.TypeJson;
    }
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
            FolderContext context(open, prefix, quotedPrefix);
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
