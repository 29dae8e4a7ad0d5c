/*
 * Builds a zip archive of a folder's contents so that the same folder always gives the same bytes.
 * It walks the folder without following links and reads each entry's own status with lstat. It
 * refuses anything that is not a file, folder or link, or whose name is not UTF-8, then sorts the
 * names. The entries are fed in that order to Archive, a libzip wrapper that stamps each one with
 * its Unix mode and one fixed time. Nothing is written until Close succeeds, and an Archive
 * destroyed without it discards its pending entries.
 */
#include "child_archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <QFile>
#include <zip.h>

namespace TessavinBundle {

namespace {

namespace fs = std::filesystem;

// Every entry carries this time (2000-01-01T00:00:00Z) instead of the files' own, which a build
// or an install sets anew each time.
constexpr time_t EntryTime = 946684800;

// Every refusal becomes a std::runtime_error whose message starts with the item or path it
// concerns.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// Name is both the entry name and the sort key, and Path is where the bytes are read from.
struct Item {
    std::string Name; // relative, "/"-separated, UTF-8
    fs::path Path;
    struct stat Status {};
};

class Archive {
public:
    explicit Archive(const QString& path) {
        int error = 0;
        // ZIP_TRUNCATE makes an existing archive at path be replaced rather than added to.
        mZip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (!mZip) {
            zip_error_t reason;
            zip_error_init_with_code(&reason, error);
            const std::string text = zip_error_strerror(&reason);
            zip_error_fini(&reason);
            fail("cannot write " + path.toStdString() + ": " + text);
        }
    }
    // mZip is still set here only when Close was not reached or zip_close failed.
    ~Archive() {
        if (mZip)
            zip_discard(mZip);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    void Add(const Item& item) {
        zip_int64_t index = -1;
        const mode_t kind = item.Status.st_mode & S_IFMT;
        if (kind == S_IFDIR) {
            index = zip_dir_add(mZip, item.Name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = nullptr;
            if (kind == S_IFLNK) {
                // A link's entry holds its target.
                std::error_code error;
                const fs::path target = fs::read_symlink(item.Path, error);
                if (error)
                    fail(item.Name + ": " + error.message());
                // zip_source_buffer with freep 0 reads these bytes only when zip_close writes. A
                // deque keeps earlier elements in place on push_back, so each target stays valid
                // until then.
                mTargets.push_back(target.native());
                source = zip_source_buffer(mZip, mTargets.back().data(), mTargets.back().size(), 0);
            } else {
                source = zip_source_file(mZip, item.Path.c_str(), 0, -1);
            }
            if (!source)
                fail(item.Name + ": " + zip_strerror(mZip));
            // When zip_file_add fails, the source still belongs to this code and is freed here. On
            // success the archive owns it.
            index = zip_file_add(mZip, item.Name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0)
                zip_source_free(source);
            else if (kind == S_IFREG)
                zip_set_file_compression(mZip, zip_uint64_t(index), ZIP_CM_DEFLATE, 9);
        }
        // Deflate at level 9 is set only for regular files, so link targets are stored as they
        // are.
        if (index < 0)
            fail(item.Name + ": " + zip_strerror(mZip));
        // The Unix mode (kind and permission bits) in the high half, as zip -r -y stores it.
        if (zip_file_set_external_attributes(mZip, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             zip_uint32_t(item.Status.st_mode) << 16) != 0 ||
            zip_file_set_mtime(mZip, zip_uint64_t(index), EntryTime, 0) != 0)
            fail(item.Name + ": " + zip_strerror(mZip));
    }

    void Close() {
        if (zip_close(mZip) != 0)
            fail(std::string("the archive could not be written: ") + zip_strerror(mZip));
        // Cleared only after a successful write, so the destructor then does nothing.
        mZip = nullptr;
    }

private:
    zip_t* mZip = nullptr;
    // Link targets stay until the archive is written.
    std::deque<std::string> mTargets;
};

} // namespace

void WriteChildArchive(const QString& folder, const QString& archivePath) {
    const fs::path root(QFile::encodeName(folder).toStdString());
    std::error_code error;
    if (!fs::is_directory(root, error))
        fail(folder.toStdString() + " is not a folder");
    std::vector<Item> items;
    // Links are archived as links, never followed.
    for (fs::recursive_directory_iterator walk(root, error), end; !error && walk != end;
         walk.increment(error)) {
        Item item;
        item.Path = walk->path();
        // For example, root /a/child and entry /a/child/bin/run give "bin/run".
        const std::string raw = item.Path.lexically_relative(root).generic_string();
        // The host refuses a name that is not UTF-8, as it would be written under another name.
        const QString decoded = QString::fromUtf8(raw.data(), qsizetype(raw.size()));
        // Invalid bytes either turn into U+FFFD or re-encode differently, so this round trip
        // catches them.
        if (decoded.toUtf8().toStdString() != raw || decoded.contains(QChar::ReplacementCharacter))
            fail(raw + ": the name is not UTF-8 text");
        item.Name = raw;
        // lstat rather than stat, so a link is recorded with its own mode, not its target's.
        if (::lstat(item.Path.c_str(), &item.Status) != 0)
            fail(raw + ": " + std::string(std::strerror(errno)));
        const mode_t kind = item.Status.st_mode & S_IFMT;
        if (kind != S_IFREG && kind != S_IFDIR && kind != S_IFLNK)
            fail(raw + ": it is neither a file, a folder nor a link");
        items.push_back(std::move(item));
    }
    if (error)
        fail(folder.toStdString() + ": " + error.message());
    // An archive without entries is not written at all.
    if (items.empty())
        fail(folder.toStdString() + " is empty");
    // Byte order: "bin" sorts before "bin-x", which sorts before "bin/run" because '-' is below
    // '/'.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.Name < b.Name; });

    Archive archive(archivePath);
    for (const Item& item : items)
        archive.Add(item);
    // Any exception from Add skips this call, and the destructor then discards the archive.
    archive.Close();
}

} // namespace TessavinBundle
