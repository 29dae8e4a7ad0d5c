// libFuzzer harness for the child's update archives, installed over a small installed child in a
// temporary folder as a downloaded update is. An input is either an archive's bytes as they
// stand (the format's records, which the install reads itself and through libzip), or, when it
// starts with the line "entries", a list of entries that the harness packs into a sound archive
// first, so that the install's own rules on names, kinds, modes and links are reached at once:
//
//   entries
//   f644 www/index.html<TAB>content        a file with its mode, name and content
//   d755 bin/                              a folder
//   l777 www/current.html<TAB>index.html   a link and its target
//   s644 pipe                              another kind (a FIFO)
//   n000 plain.txt<TAB>content             no Unix attributes at all
//
// The install may refuse (ArchiveError) and nothing else. A refused archive leaves the installed
// child exactly as it was; an installed one leaves nothing beside it, only entries inside the
// folder, no link that leads out of it and no file others may write to. Of a packed list, each
// file that no other entry's name overlaps is installed with its content (but for the host's own
// records, which the install writes), and the child's own data that no entry names stays. The
// folder is put back after each input.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include <zip.h>

#include "update/archive.h"

namespace {

using namespace TessavinBundle;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "archive: %s\n", what.c_str());
    std::abort();
}

QString qt(const fs::path& path) {
    return QString::fromStdString(path.native());
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        fail("cannot write " + path.native());
}

// Every item under root with what it is: a file's content, a link's target, a folder's mode.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> items;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).native();
        struct stat status {};
        if (lstat(it->path().c_str(), &status) != 0)
            fail("cannot look at " + it->path().native());
        std::string what = std::to_string(status.st_mode) + ":";
        if (S_ISLNK(status.st_mode)) {
            what += fs::read_symlink(it->path()).native();
        } else if (S_ISREG(status.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            what.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        items.emplace(name, what);
    }
    return items;
}

// The installed child every archive goes over: a configuration, a program, a folder of pages with
// a link inside it, and data of the child's own that no archive names.
void installBase(const fs::path& app) {
    fs::remove_all(app);
    fs::create_directories(app / "bin");
    fs::create_directories(app / "www");
    fs::create_directories(app / "data");
    writeFile(app / "application.json", "{\"version\": 1}\n");
    writeFile(app / "bin/tessavinbundleweb", "#!/bin/sh\necho old\n");
    fs::permissions(app / "bin/tessavinbundleweb", fs::perms(0755));
    writeFile(app / "www/index.html", "<p>version 1</p>\n");
    fs::create_symlink("index.html", app / "www/current.html");
    writeFile(app / "data/notes.txt", "the child's own\n");
}

// Where a link at link leads when its target is read as written, inside root or not.
bool leadsInside(const fs::path& root, const fs::path& link) {
    const fs::path target = fs::read_symlink(link);
    if (target.is_absolute())
        return false;
    const fs::path reached = (link.parent_path() / target).lexically_normal();
    const fs::path relative = reached.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

void checkInstalled(const fs::path& app) {
    for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator(); ++it) {
        struct stat status {};
        if (lstat(it->path().c_str(), &status) != 0)
            fail("cannot look at " + it->path().native());
        if (S_ISLNK(status.st_mode)) {
            if (!leadsInside(app, it->path()))
                fail("the link " + it->path().native() + " leads out of the folder");
            continue;
        }
        if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
            fail(it->path().native() + " is neither a file, a folder nor a link");
        if (status.st_mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID))
            fail(it->path().native() + " may be written by others or runs as another user");
    }
}

struct Packed {
    std::string Name;
    std::string Content;
    char Kind = 'f';
};

// Packs the list after the "entries" line into a sound archive at path; the entries libzip
// takes, in order.
std::vector<Packed> pack(std::string_view list, const fs::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        fail("cannot make an archive");
    std::vector<Packed> packed;
    std::deque<std::string> contents;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find('\n'), list.size());
        const std::string_view line = list.substr(0, end);
        list.remove_prefix(std::min(end + 1, list.size()));
        if (line.size() < 6 || line[4] != ' ')
            continue;
        Packed entry;
        entry.Kind = line[0];
        unsigned mode = 0;
        for (std::size_t i = 1; i < 4; ++i)
            mode = mode * 8 + unsigned(line[i] & 7);
        const std::size_t tab = line.find('\t', 5);
        entry.Name =
            std::string(line.substr(5, tab == std::string_view::npos ? std::string_view::npos : tab - 5));
        entry.Name = entry.Name.substr(0, entry.Name.find('\0')); // as libzip takes it
        if (tab != std::string_view::npos)
            entry.Content = std::string(line.substr(tab + 1));
        unsigned kind = 0100000;
        if (entry.Kind == 'd')
            kind = 0040000;
        else if (entry.Kind == 'l')
            kind = 0120000;
        else if (entry.Kind == 's')
            kind = 0010000;
        // Read when the archive closes: kept where a deque's growth does not move it.
        const std::string& content = contents.emplace_back(entry.Content);
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (!source)
            fail("cannot make an entry's source");
        const zip_int64_t index = zip_file_add(archive, entry.Name.c_str(), source, ZIP_FL_ENC_RAW);
        if (index < 0) {
            zip_source_free(source);
            continue;
        }
        if (entry.Kind != 'n')
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             (kind | mode) << 16);
        packed.push_back(std::move(entry));
    }
    if (zip_close(archive) != 0)
        fail("cannot write the archive");
    return packed;
}

// A name as the install reads it: empty and "." segments dropped.
std::string normal(const std::string& name) {
    std::string kept;
    for (std::size_t from = 0; from <= name.size();) {
        const std::size_t to = std::min(name.find('/', from), name.size());
        const std::string segment = name.substr(from, to - from);
        if (!segment.empty() && segment != ".")
            kept += (kept.empty() ? "" : "/") + segment;
        from = to + 1;
    }
    return kept;
}

// Whether one name is the other or a folder on its way.
bool overlaps(const std::string& a, const std::string& b) {
    const auto under = [](const std::string& name, const std::string& folder) {
        return name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0 &&
               name[folder.size()] == '/';
    };
    return a == b || under(a, b) || under(b, a);
}

// A name the install takes as it stands: no empty, "." or ".." segment, no backslash.
bool plainName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.back() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    for (std::size_t from = 0; from <= name.size();) {
        const std::size_t to = std::min(name.find('/', from), name.size());
        const std::string_view segment(name.data() + from, to - from);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        from = to + 1;
    }
    return true;
}

// What an installed list must hold: each file no other entry overlaps, with its content, and the
// child's own data where no entry names it or its folder.
void checkPacked(const fs::path& app, const std::vector<Packed>& packed) {
    bool dataNamed = false;
    for (const Packed& entry : packed) {
        if (overlaps(normal(entry.Name), "data/notes.txt"))
            dataNamed = true;
        if (entry.Kind != 'f' && entry.Kind != 'n')
            continue;
        // The host's own records (the complete mark, the origin) are written over any entry of
        // their names.
        if (!plainName(entry.Name) || entry.Name.rfind(".tessavinbundle-", 0) == 0)
            continue;
        bool alone = true;
        for (const Packed& other : packed)
            if (&other != &entry && overlaps(entry.Name, normal(other.Name)))
                alone = false;
        if (!alone)
            continue;
        std::ifstream in(app / entry.Name, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof())
            fail("the file " + entry.Name + " was not installed");
        if (fs::symlink_status(app / entry.Name).type() != fs::file_type::regular || content != entry.Content)
            fail("the file " + entry.Name + " was not installed with its content");
    }
    if (!dataNamed && !fs::is_regular_file(fs::symlink_status(app / "data/notes.txt")))
        fail("the child's own data, which no entry names, is gone");
}

struct Place {
    fs::path Root;
    fs::path App;
    fs::path Archive;
    std::map<std::string, std::string> Base;

    Place() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/archive-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data()))
            fail("no temporary folder");
        Root = pattern;
        App = Root / "children" / "app";
        Archive = Root / "update.zip";
        installBase(App);
        Base = snapshot(App);
    }
    ~Place() {
        std::error_code ignored;
        fs::permissions(Root, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(Root, ignored);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Place place;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view ListHeading = "entries\n";
    std::optional<std::vector<Packed>> packed;
    if (input.substr(0, ListHeading.size()) == ListHeading)
        packed = pack(input.substr(ListHeading.size()), place.Archive);
    else
        writeFile(place.Archive, std::string(input));

    ArchiveLimits limits;
    limits.MaxTotalBytes = 16 * 1024 * 1024;
    limits.FreeBytes = 32 * 1024 * 1024;
    bool installed = true;
    std::string why;
    try {
        InstallArchive(qt(place.Archive), qt(place.App), limits);
    } catch (const ArchiveError& error) {
        installed = false;
        why = error.what();
    }

    // Nothing but the application folder beside it, whatever happened.
    for (const auto& item : fs::directory_iterator(place.App.parent_path()))
        if (item.path() != place.App)
            fail("the install left " + item.path().native() + " beside the folder");
    if (!installed) {
        if (snapshot(place.App) != place.Base)
            fail("a refused archive changed the installed child (" + why + ")");
        return 0;
    }
    checkInstalled(place.App);
    if (packed)
        checkPacked(place.App, *packed);
    // Folders the archive made read-only must not keep the next input from starting afresh.
    for (auto it = fs::recursive_directory_iterator(place.App); it != fs::recursive_directory_iterator();
         ++it)
        if (it->symlink_status().type() == fs::file_type::directory)
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
    installBase(place.App);
    return 0;
}
