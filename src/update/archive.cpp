/*
 * Installs a zip archive over an application folder in passes. nameWithNul first reads the
 * archive's own directory bytes, because libzip hides a NUL inside a name. readEntries then has
 * libzip list every entry, checks names, kinds, link targets and declared sizes, and totals the
 * sizes against the limit and the free disk space. Nothing is written until that list is complete.
 * InstallStaged receives a callback that runs extractAll into its staging folder, which writes
 * folders, links and files in archive order and applies folder modes last. Failures other than
 * ArchiveError and InstallStopped are rethrown as ArchiveError.
 */
#include "update/archive.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QStringList>

#include <zip.h>

#include "core/errors.h"
#include "core/log.h"
#include "platform/new_file.h"
#include "update/update_timing.h"

namespace TessavinBundle {

namespace fs = std::filesystem;

namespace {
constexpr qint64 CopyPiece = 256 * 1024;
// A link's target is a path, not content; anything longer is not a link we would make.
constexpr quint64 LinkTargetMaximum = 4096;
// The central directory of an archive a child ships in; far larger ones are refused unread.
constexpr quint64 DirectoryMaximum = 64 * 1024 * 1024;
// The kind of an entry in the Unix mode bits that an archive made on Unix stores in the high
// half of its external attributes (the values are the archive format's, the same everywhere).
constexpr quint32 UnixKindMask = 0170000;
constexpr quint32 UnixRegularFile = 0100000;
constexpr quint32 UnixFolder = 0040000;
constexpr quint32 UnixLink = 0120000;

// Goes through the local 8-bit file-name encoding, the same one used to open the archive.
fs::path toPath(const QString& path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

QString fromPath(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

[[noreturn]] void refuse(const QString& entry, const QString& why) {
    throw ArchiveError(QStringLiteral("entry \"%1\": %2").arg(entry, why));
}

[[noreturn]] void refuseArchive(const QString& why) {
    throw ArchiveError(why);
}

// --- The raw central directory -------------------------------------------------------------
// libzip hands names out as C texts with any NUL turned into a blank, so a name that hides a
// NUL is only visible in the archive's own bytes.

quint64 little(const QByteArray& bytes, qsizetype at, int size) {
    // Assembles size bytes as little-endian: the bytes 0x50 0x4b at `at` give 0x4b50.
    quint64 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

QByteArray readAt(QFile& file, quint64 offset, quint64 size) {
    // Gives an empty array when the seek fails. A short read gives fewer bytes than asked, which
    // the callers check through sizes.
    if (!file.seek(qint64(offset)))
        return {};
    return file.read(qint64(size));
}

// The name of the first entry whose stored name holds a NUL, or nothing when there is none.
std::optional<QString> nameWithNul(const QString& archive) {
    QFile file(archive);
    if (!file.open(QIODevice::ReadOnly))
        refuseArchive(QStringLiteral("cannot read the archive: ") + file.errorString());
    const quint64 length = quint64(file.size());
    // The closing record is 22 bytes and may be followed by a comment of up to 65535 bytes, so
    // this tail is the only place the record can be. A file shorter than that is read whole.
    const quint64 tailSize = std::min<quint64>(length, 22 + 65535);
    const QByteArray tail = readAt(file, length - tailSize, tailSize);
    qsizetype end = -1;
    // Scanning from the end means the last marker found wins, so an earlier byte pattern inside a
    // comment or file data is not taken.
    for (qsizetype at = tail.size() - 22; at >= 0; --at)
        if (little(tail, at, 4) == 0x06054b50) {
            end = at;
            break;
        }
    if (end < 0)
        refuseArchive(QStringLiteral("not a zip archive"));
    const quint64 endOffset = length - tailSize + quint64(end);
    quint64 entries = little(tail, end + 10, 2);
    quint64 directorySize = little(tail, end + 12, 4);
    quint64 directoryOffset = little(tail, end + 16, 4);
    // A count or offset with all bits set means the real values are in a larger record. A 20-byte
    // locator just before the closing record gives that record's offset, and its 56 bytes carry
    // the 8-byte count, size and offset.
    if ((entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) &&
        endOffset >= 20) {
        const QByteArray locator = readAt(file, endOffset - 20, 20);
        if (locator.size() == 20 && little(locator, 0, 4) == 0x07064b50) {
            const QByteArray record = readAt(file, little(locator, 8, 8), 56);
            if (record.size() == 56 && little(record, 0, 4) == 0x06064b50) {
                entries = little(record, 32, 8);
                directorySize = little(record, 40, 8);
                directoryOffset = little(record, 48, 8);
            }
        }
    }
    // The size is capped before reading, so a forged size cannot make this read up to gigabytes
    // into memory.
    if (directorySize > DirectoryMaximum || directorySize > length)
        refuseArchive(
            QStringLiteral("the archive's directory is larger than %1 bytes").arg(DirectoryMaximum));
    QByteArray directory = readAt(file, directoryOffset, directorySize);
    // Data put in front of the archive moves everything by the same amount.
    if ((directory.size() < 4 || little(directory, 0, 4) != 0x02014b50) && endOffset >= directorySize) {
        const quint64 shifted = endOffset - directorySize;
        directory = readAt(file, shifted, directorySize);
    }
    qsizetype at = 0;
    for (quint64 i = 0; i < entries; ++i) {
        // Each header has 46 fixed bytes, followed by the name, extra and comment whose lengths
        // sit at offsets 28, 30 and 32. A header that runs past the read bytes or has the wrong
        // marker ends the install.
        if (at + 46 > directory.size() || little(directory, at, 4) != 0x02014b50)
            refuseArchive(QStringLiteral("the archive's directory is damaged"));
        const qsizetype nameLength = qsizetype(little(directory, at + 28, 2));
        const qsizetype extraLength = qsizetype(little(directory, at + 30, 2));
        const qsizetype commentLength = qsizetype(little(directory, at + 32, 2));
        if (at + 46 + nameLength > directory.size())
            refuseArchive(QStringLiteral("the archive's directory is damaged"));
        const QByteArray name = directory.mid(at + 46, nameLength);
        if (name.contains('\0'))
            return QString::fromUtf8(QByteArray(name).replace('\0', "\\0"));
        at += 46 + nameLength + extraLength + commentLength;
    }
    return std::nullopt;
}

// --- Checking the entries --------------------------------------------------------------------

struct Entry {
    enum Kind { File, Folder, Link };
    zip_uint64_t Index = 0;
    QString Shown; // the name as stored, for messages
    QString Name;  // the checked relative path, segments joined by "/"
    Kind Type = File;
    quint64 Size = 0;
    quint32 Mode = 0; // permission bits; 0 when the archive does not carry them
    // The link's target text, read from the entry's data; empty for files and folders.
    QByteArray Target;
};

struct ZipCloser {
    // zip_discard closes without writing anything back, so the archive on disk is never changed.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The relative path a stored name stands for; refuses names that could leave the folder.
QString checkedName(const QByteArray& raw, const QString& shown) {
    // Checks run on the raw bytes, before any conversion could turn a backslash or slash into
    // something else.
    if (raw.isEmpty())
        refuse(shown, QStringLiteral("the name is empty"));
    if (raw.startsWith('/'))
        refuse(shown, QStringLiteral("the name is absolute"));
    if (raw.contains('\\'))
        refuse(shown, QStringLiteral("the name contains a backslash"));
    // Read as UTF-8 otherwise: the file would be written under another name than the archive's,
    // and two such names could become one.
    if (!raw.isValidUtf8())
        refuse(shown, QStringLiteral("the name is not UTF-8 text"));
    QStringList kept;
    // Empty and "." segments are dropped, so "a//./b/" becomes "a/b" and "./" becomes empty. Any
    // ".." refuses the whole name.
    for (const QString& segment : QString::fromUtf8(raw).split(QLatin1Char('/'))) {
        if (segment == QLatin1String(".."))
            refuse(shown, QStringLiteral("the name contains \"..\""));
        if (!segment.isEmpty() && segment != QLatin1String("."))
            kept << segment;
    }
    return kept.join(QLatin1Char('/'));
}

// Every folder path leading to name, shortest first: "a/b/c" gives "a" and "a/b".
QStringList prefixesOf(const QString& name) {
    QStringList prefixes;
    qsizetype at = 0;
    while ((at = name.indexOf(QLatin1Char('/'), at)) >= 0) {
        prefixes << name.left(at);
        ++at;
    }
    return prefixes;
}

// Where a link's target leads, as a path relative to the folder; refuses one that leaves it or
// that would be resolved through another link (a link's ".." leads elsewhere than its text says).
void checkLinkTarget(const Entry& link, const std::set<QString>& links, const QString& installed) {
    const QByteArray& target = link.Target;
    if (target.isEmpty() || target.contains('\0'))
        refuse(link.Shown, QStringLiteral("the link has no usable target"));
    if (target.startsWith('/'))
        refuse(link.Shown, QStringLiteral("the link points outside the folder"));
    // place starts as the link's own folder and moves as the target is walked. For link "bin/tool"
    // with target "../lib/x", place goes from "bin" to empty to "lib" to "lib/x".
    QStringList place = link.Name.split(QLatin1Char('/'));
    place.removeLast();
    const QStringList segments = QString::fromUtf8(target).split(QLatin1Char('/'));
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QString& segment = segments[i];
        if (segment.isEmpty() || segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            if (place.isEmpty())
                refuse(link.Shown, QStringLiteral("the link points outside the folder"));
            place.removeLast();
            continue;
        }
        place << segment;
        // Only segments that are passed through are checked, not the last one. A link to a link is
        // allowed, but a path through one is refused, whether that link is in the archive or
        // already in the installed folder that stays.
        if (i + 1 < segments.size()) {
            const QString through = place.join(QLatin1Char('/'));
            if (links.count(through) || QFileInfo(QDir(installed).filePath(through)).isSymLink())
                refuse(link.Shown, QStringLiteral("the link's target passes through another link"));
        }
    }
}

// The free space of the disk that holds path, or would hold it once its folders are made.
quint64 freeBytesAt(QString path) {
    // Climbs to the nearest existing ancestor and stops at the root, where a path is its own
    // parent.
    while (!QFileInfo::exists(path) && QFileInfo(path).dir().path() != path)
        path = QFileInfo(path).dir().path();
    // A negative result from QStorageInfo is clamped to 0.
    return quint64(std::max<qint64>(0, QStorageInfo(path).bytesAvailable()));
}

std::vector<Entry> readEntries(zip_t* archive, const QString& installed, const ArchiveLimits& limits,
                               const QString& stagingParent) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::vector<Entry> entries;
    std::set<QString> links;
    quint64 total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        Entry entry;
        entry.Index = zip_uint64_t(i);
        // Raw names give the archive's bytes untouched, which checkedName then requires to be
        // UTF-8.
        const char* stored = zip_get_name(archive, entry.Index, ZIP_FL_ENC_RAW);
        if (!stored)
            refuseArchive(QStringLiteral("entry %1 has no name").arg(i));
        const QByteArray raw(stored);
        entry.Shown = QString::fromUtf8(raw);
        entry.Name = checkedName(raw, entry.Shown);

        zip_stat_t status;
        zip_stat_init(&status);
        if (zip_stat_index(archive, entry.Index, 0, &status) != 0 || !(status.valid & ZIP_STAT_SIZE))
            refuse(entry.Shown, QStringLiteral("its size cannot be read"));
        entry.Size = status.size;
        // The first test catches wrap-around of the 64-bit sum; the second catches the limit.
        if (total + entry.Size < total || total + entry.Size > limits.MaxTotalBytes)
            refuse(
                entry.Shown,
                QStringLiteral("the entries declare more than %1 bytes together").arg(limits.MaxTotalBytes));
        total += entry.Size;

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, entry.Index, 0, &system, &attributes);
        // Mode bits are used only when the archive says it was made on Unix. Otherwise mode is 0,
        // so the kind is 0 and the entry counts as a file unless its name ends in "/".
        const quint32 mode = system == ZIP_OPSYS_UNIX ? quint32(attributes >> 16) : 0;
        const quint32 kind = mode & UnixKindMask;
        if (raw.endsWith('/') || kind == UnixFolder)
            entry.Type = Entry::Folder;
        else if (kind == UnixLink)
            entry.Type = Entry::Link;
        else if (kind != 0 && kind != UnixRegularFile)
            refuse(entry.Shown, QStringLiteral("it is neither a file, a folder nor a link"));
        entry.Mode = mode & 0777;
        if (entry.Name.isEmpty()) {
            if (entry.Type == Entry::Folder)
                continue; // "./": the folder itself
            refuse(entry.Shown, QStringLiteral("the name is empty"));
        }

        if (entry.Type == Entry::Link) {
            if (entry.Size > LinkTargetMaximum)
                refuse(entry.Shown, QStringLiteral("the link's target is too long"));
            ZipFile file(zip_fopen_index(archive, entry.Index, 0));
            if (!file)
                refuse(entry.Shown, QString::fromUtf8(zip_error_strerror(zip_get_error(archive))));
            // The target is read into memory now, capped at LinkTargetMaximum bytes, so link
            // checks need no second read later.
            entry.Target.resize(qsizetype(entry.Size));
            const zip_int64_t read = zip_fread(file.get(), entry.Target.data(), entry.Size);
            if (read != zip_int64_t(entry.Size))
                refuse(entry.Shown, QStringLiteral("the link's target cannot be read"));
            links.insert(entry.Name);
        }
        entries.push_back(std::move(entry));
    }

    // This is a second pass because a link may come after the entries that would be written
    // through it, so all links must be known first.
    for (const Entry& entry : entries) {
        for (const QString& prefix : prefixesOf(entry.Name))
            if (links.count(prefix))
                refuse(entry.Shown,
                       QStringLiteral("it would be written through the link \"%1\"").arg(prefix));
        if (entry.Type == Entry::Link)
            checkLinkTarget(entry, links, installed);
    }

    // Space is measured at the folder beside the installed one, where the staging folder is made.
    // A given FreeBytes replaces the measurement.
    const quint64 free = limits.FreeBytes ? *limits.FreeBytes : freeBytesAt(stagingParent);
    if (total > free)
        refuseArchive(QStringLiteral("the entries declare %1 bytes, more than the %2 bytes free on the disk")
                          .arg(total)
                          .arg(free));
    return entries;
}

// --- Writing the staging folder --------------------------------------------------------------

void extractFile(zip_t* archive, const Entry& entry, const fs::path& target, const InstallStop& stop) {
    ZipFile file(zip_fopen_index(archive, entry.Index, 0));
    if (!file)
        refuse(entry.Shown, QString::fromUtf8(zip_error_strerror(zip_get_error(archive))));
    // Whatever stands at the target is removed first, so the new file is created in its place
    // rather than written through an item already there.
    RemoveItem(target);
    std::optional<Platform::NewFile> out;
    try {
        out.emplace(target);
    } catch (const IOError& error) {
        refuse(entry.Shown, QString::fromStdString(error.what()));
    }
    QByteArray buffer(CopyPiece, Qt::Uninitialized);
    quint64 total = 0;
    for (;;) {
        const zip_int64_t read = zip_fread(file.get(), buffer.data(), zip_uint64_t(buffer.size()));
        if (read < 0)
            refuse(entry.Shown, QString::fromUtf8(zip_error_strerror(zip_file_get_error(file.get()))));
        if (read == 0)
            break;
        // stop is asked once per 256 KiB piece, so a large file can be interrupted mid-way.
        if (stop && stop())
            throw InstallStopped();
        total += quint64(read);
        // The declared size counts toward the total and free-space checks. Data beyond it is
        // refused while reading, before it is written, and a shortfall is refused after the loop.
        if (total > entry.Size)
            refuse(entry.Shown,
                   QStringLiteral("it holds more than the %1 bytes it declares").arg(entry.Size));
        try {
            out->Write(buffer.constData(), read);
        } catch (const IOError& error) {
            refuse(entry.Shown, QString::fromStdString(error.what()));
        }
    }
    if (total != entry.Size)
        refuse(entry.Shown,
               QStringLiteral("it holds %1 of the %2 bytes it declares").arg(total).arg(entry.Size));
    // The archive's permission bits, executable ones included; set-id bits and write access for
    // others are never taken over (fchmod does not apply the umask).
    try {
        // Without mode bits from the archive, a file gets 0644.
        out->SetMode(entry.Mode ? (entry.Mode & InstalledModeMask) : 0644);
    } catch (const IOError& error) {
        refuse(entry.Shown, QString::fromStdString(error.what()));
    }
}

void extractAll(zip_t* archive, const std::vector<Entry>& entries, const fs::path& staging,
                const std::function<void(const QString&)>& stepDone, const InstallStop& stop) {
    std::vector<std::pair<fs::path, quint32>> folderModes;
    for (const Entry& entry : entries) {
        const fs::path target = staging / toPath(entry.Name);
        const qsizetype slash = entry.Name.lastIndexOf(QLatin1Char('/'));
        if (stop && stop())
            throw InstallStopped();
        // The entry's parent folders are made first, since archive order does not guarantee that a
        // folder entry comes before what it holds.
        MakeRealFolders(staging, slash < 0 ? QString() : entry.Name.left(slash));
        switch (entry.Type) {
        case Entry::Folder:
            MakeRealFolders(staging, entry.Name);
            if (entry.Mode)
                folderModes.emplace_back(target, entry.Mode);
            break;
        case Entry::Link:
            RemoveItem(target);
            // Targets were checked in readEntries, so the link is made from its stored text as is.
            fs::create_symlink(fs::path(entry.Target.toStdString()), target);
            break;
        case Entry::File:
            extractFile(archive, entry, target, stop);
            break;
        }
        if (stepDone)
            stepDone(entry.Shown);
    }
    // Folder modes last, so a read-only folder still took its entries; the owner keeps full
    // access so the next update can write there too.
    for (auto it = folderModes.rbegin(); it != folderModes.rend(); ++it)
        fs::permissions(it->first, fs::perms((it->second | 0700) & InstalledModeMask));
}

} // namespace

void InstallArchive(const QString& archive, const QString& applicationFolder, const ArchiveLimits& limits,
                    const std::function<void(const QString& step)>& stepDone, const InstallStop& stop,
                    const std::optional<ChildOrigin>& origin) {
    StepClock clock;
    const fs::path installed = toPath(QDir::cleanPath(applicationFolder));
    // This runs before libzip opens the archive, because libzip would show such a name with a
    // blank and checkedName could not see it.
    if (const auto hidden = nameWithNul(archive))
        refuse(*hidden, QStringLiteral("the name contains a NUL"));
    int openError = 0;
    // ZIP_CHECKCONS makes libzip check the archive's consistency at open, so a damaged one is
    // refused here rather than part way through.
    Zip zip(zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &openError));
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        const QString why = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        refuseArchive(QStringLiteral("not a usable zip archive: ") + why);
    }
    const QString parent = fromPath(installed.parent_path());
    // The live application folder is passed for link checks, because installed files the archive
    // does not name remain after the swap.
    const std::vector<Entry> entries = readEntries(zip.get(), applicationFolder, limits, parent);
    clock.Lap("archive check");

    try {
        InstallStaged(
            applicationFolder,
            [&](const fs::path& staging) { extractAll(zip.get(), entries, staging, stepDone, stop); },
            stepDone, origin);
    } catch (const ArchiveError&) {
        throw;
    } catch (const InstallStopped&) {
        throw;
    } catch (const std::exception& error) {
        throw ArchiveError(QStringLiteral("the update could not be installed: ") +
                           QString::fromLocal8Bit(error.what()));
    }
}

} // namespace TessavinBundle
