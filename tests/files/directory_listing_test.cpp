// One level of a real temporary folder described for the page.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QMimeDatabase>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "core/shell_quote.h"
#include "files/directory_listing.h"
#include "files/type_by_name.h"
#include "files_test_support.h"
#include "support/filesystem_user.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using Testing::ScopedVariable;

namespace {

// These are the twelve keys every entry must carry, and keysOf is compared against this list, so
// their order is checked as well as their set.
const std::vector<std::string> EntryKeys{
    "path",       "name",        "isFolder",   "length", "creationDateTime", "modificationDateTime",
    "isReadable", "isWriteable", "nativePath", "owner",  "permissions",      "type"};

// Collects keys in the object's own iteration order, which the tests compare with an expected
// order.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// Searches the children linearly by name and returns null when none matches, so callers check the
// pointer before using it.
const Json* entryNamed(const Json& reply, const std::string& name) {
    for (const Json& entry : reply.at("children"))
        if (entry.at("name") == name)
            return &entry;
    return nullptr;
}

// Returns the modification time in whole milliseconds, or -1 when stat fails. With followLinks
// false it uses lstat, so a dangling link's own time can be read. For example, tv_sec 10 and
// tv_nsec 123456789 give 10 * 1000 + 123 = 10123.
qint64 modifiedMsecs(const QString& path, bool followLinks = true) {
    struct stat status {};
    const QByteArray name = QFile::encodeName(path);
    if ((followLinks ? ::stat(name.constData(), &status) : ::lstat(name.constData(), &status)) != 0)
        return -1;
    return qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}

// Parses the text as an ISO date with milliseconds back to epoch milliseconds, giving -1 when it
// does not parse.
qint64 parsedMsecs(const Json& text) {
    const QDateTime time =
        QDateTime::fromString(QString::fromStdString(text.get<std::string>()), Qt::ISODateWithMs);
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

// Gives the effective user's name, or the numeric id when getpwuid finds no entry.
QString userName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(::geteuid());
}

} // namespace

// The folder holds a 0640 file with a blank in its name, a subfolder holding a file, a hidden file
// and a link to the subfolder. Exactly the four direct entries must come back, the hidden one
// included and the inner file left out.
TEST(DirectoryListing, DescribesEveryEntryOfOneLevelWithTwelveKeysInOrder) {
    Testing::TempEnvironment env;
    const QString folder = env.Path("home/list/");
    const QString blank = env.WriteFile("home/list/with blank.txt", "hello");
    Testing::SetMode(blank, 0640);
    env.WriteFile("home/list/sub/inner.txt", "not listed");
    env.WriteFile("home/list/.hidden", "");
    // The relative target "sub" is resolved beside the link, inside the listed folder.
    ASSERT_EQ(::symlink("sub", QFile::encodeName(folder + "linked-sub").constData()), 0);

    // The first argument is echoed unchanged as the reply's path; the second is the folder
    // actually read.
    const auto reply = DirectoryListing("{home}/list", folder);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(keysOf(*reply), (std::vector<std::string>{"path", "children"}));
    EXPECT_EQ(reply->at("path"), "{home}/list");
    ASSERT_EQ(reply->at("children").size(), 4u) << reply->dump(1);
    for (const Json& entry : reply->at("children"))
        EXPECT_EQ(keysOf(entry), EntryKeys) << entry.dump();

    // Enumeration order is the system's: the same names as the folder holds, nothing more.
    std::set<std::string> names;
    for (const Json& entry : reply->at("children"))
        names.insert(entry.at("name").get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"with blank.txt", "sub", ".hidden", "linked-sub"}));

    const Json* file = entryNamed(*reply, "with blank.txt");
    ASSERT_TRUE(file);
    // Both path keys carry the full path with the blank escaped by a backslash.
    const std::string shellPath = (folder + "with\\ blank.txt").toStdString();
    EXPECT_EQ(file->at("path"), shellPath);
    EXPECT_EQ(file->at("nativePath"), shellPath);
    EXPECT_EQ(file->at("isFolder"), false);
    EXPECT_EQ(file->at("length"), 5u);
    // The length must also be an unsigned JSON number, not only equal to 5.
    EXPECT_TRUE(file->at("length").is_number_unsigned());
    EXPECT_EQ(file->at("isReadable"), true);
    EXPECT_EQ(file->at("isWriteable"), true);
    EXPECT_EQ(file->at("owner"), userName().toStdString());
    EXPECT_EQ(file->at("permissions"), 0640);
    EXPECT_EQ(file->at("type"), "text/plain");
    EXPECT_EQ(parsedMsecs(file->at("modificationDateTime")), modifiedMsecs(blank));
    const qint64 created = parsedMsecs(file->at("creationDateTime"));
    // The creation time is only bounded: positive, and at most one millisecond after the
    // modification time.
    EXPECT_GT(created, 0) << file->at("creationDateTime");
    EXPECT_LE(created, modifiedMsecs(blank) + 1);

    const Json* sub = entryNamed(*reply, "sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->at("isFolder"), true);
    EXPECT_EQ(sub->at("type"), "inode/directory");
    EXPECT_EQ(sub->at("path"), (folder + "sub").toStdString());

    // Links are followed: a link to a folder is listed as a folder.
    const Json* linked = entryNamed(*reply, "linked-sub");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->at("isFolder"), true);
    // The link is followed, so its permissions are those of the target folder.
    EXPECT_EQ(linked->at("permissions"), Testing::ModeOf(folder + "sub"));
}

// Names in ASCII and others are described by different ways; both must give each name, its
// shell form and its type as the general functions do.
TEST(DirectoryListing, NamesOfEveryKindKeepTheirTextShellFormAndType) {
    // The names mix shell metacharacters, a newline, a tab, non-ASCII text, glob characters and a
    // double suffix. Each is checked against ShellQuote and against the MIME database matched by
    // name only.
    Testing::TempEnvironment env;
    const QString folder = env.Path("names/");
    const QStringList names{QStringLiteral("plain.txt"),      QStringLiteral("semi;colon&amp.sh"),
                            QStringLiteral("quote'\"x.json"), QStringLiteral("new\nline.txt"),
                            QStringLiteral("tab\tname"),      QStringLiteral("dollar$`back`.c"),
                            QStringLiteral("ünïcødé.txt"),    QStringLiteral("日本語 space.png"),
                            QStringLiteral("Makefile"),       QStringLiteral("a*b?c[d].tar.gz")};
    for (const QString& name : names)
        env.WriteFile("names/" + name, "x");
    QDir().mkpath(folder + QStringLiteral("sub ünï"));
    const QMimeDatabase database;

    const auto reply = DirectoryListing("names", folder);
    ASSERT_TRUE(reply.has_value());
    // The extra child is the folder "sub ünï".
    ASSERT_EQ(reply->at("children").size(), size_t(names.size() + 1)) << reply->dump(1);
    for (const QString& name : names) {
        const Json* entry = entryNamed(*reply, name.toStdString());
        ASSERT_TRUE(entry) << name.toStdString();
        const QString path = folder + name;
        EXPECT_EQ(entry->at("path"), ShellQuote(path).toStdString());
        EXPECT_EQ(entry->at("nativePath"), ShellQuote(path).toStdString());
        EXPECT_EQ(entry->at("type"),
                  database.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().toStdString());
        EXPECT_EQ(entry->at("length"), 1u);
    }
    const Json* sub = entryNamed(*reply, "sub ünï");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->at("isFolder"), true);
    EXPECT_EQ(sub->at("path"), ShellQuote(folder + QStringLiteral("sub ünï")).toStdString());
}

// A name that is not valid UTF-8 is described with its decoded text; it does not make the
// listing of the whole folder fail.
TEST(DirectoryListing, ANameThatIsNotValidUtf8IsListedWithTheOthers) {
    Testing::TempEnvironment env;
    const QString folder = env.Path("odd/");
    env.WriteFile("odd/good.txt", "x");
    // The name is built as raw bytes and created through POSIX open, bypassing QString for the
    // file's name.
    const QByteArray odd = QFile::encodeName(folder) + QByteArray("bad\xff\xfe.txt");
    const int descriptor = ::open(odd.constData(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(descriptor, 0) << std::strerror(errno);
    ASSERT_EQ(::write(descriptor, "four", 4), 4);
    ::close(descriptor);

    const auto reply = DirectoryListing("odd", folder);
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->contains("children")) << reply->dump();
    ASSERT_EQ(reply->at("children").size(), 2u) << reply->dump(1);
    // The expected entry name is whatever QFile::decodeName makes of those same bytes.
    const QString decoded = QFile::decodeName(QByteArray("bad\xff\xfe.txt"));
    const Json* entry = entryNamed(*reply, decoded.toStdString());
    ASSERT_TRUE(entry) << reply->dump(1);
    EXPECT_EQ(entry->at("length"), 4u);
    EXPECT_EQ(entry->at("isFolder"), false);
}

// The link's target does not exist, so the entry must describe the link itself. Its length is the
// target text's 18 bytes, its mode is 0777, and its time is the link's own lstat time.
TEST(DirectoryListing, ADanglingLinkDescribesTheLinkItself) {
    Testing::TempEnvironment env;
    const QString folder = env.Path("list/");
    env.WriteFile("list/kept.txt", "x");
    const QByteArray target = "missing-target.txt";
    ASSERT_EQ(::symlink(target.constData(), QFile::encodeName(folder + "gone.txt").constData()), 0);

    const auto reply = DirectoryListing("list", folder);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->at("children").size(), 2u) << reply->dump(1);
    const Json* link = entryNamed(*reply, "gone.txt");
    ASSERT_TRUE(link);
    EXPECT_EQ(keysOf(*link), EntryKeys);
    EXPECT_EQ(link->at("isFolder"), false);
    EXPECT_EQ(link->at("length"), quint64(target.size()));
    EXPECT_EQ(link->at("permissions"), 0777);
    EXPECT_EQ(parsedMsecs(link->at("modificationDateTime")), modifiedMsecs(folder + "gone.txt", false));
}

// The names of folder as the system enumerates them.
std::vector<std::string> storedNames(const QString& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// A large folder is described by two threads, each taking half of the names: the answer keeps
// the system's order across the seam, and a failure in either half still empties it.
TEST(DirectoryListing, ALargeFolderIsDescribedWholeInTheSystemsOrder) {
    Testing::TempEnvironment env;
    const QString folder = env.Path("large/");
    // Links that dangle until a link outside the folder turns one of them into a loop, which
    // cannot be described; made before and after the files, so that some stand early, some late.
    QStringList links;
    // Each link points at ../out-name, which does not exist yet, so the first listing sees only
    // dangling links and succeeds.
    const auto addLink = [&](const QString& name) {
        links.append(name);
        const QByteArray target = QFile::encodeName("../out-" + name);
        ASSERT_EQ(::symlink(target.constData(), QFile::encodeName(folder + name).constData()), 0);
    };
    QDir().mkpath(folder);
    addLink(QStringLiteral("early"));
    // This makes 600 files named fN.png when N is divisible by 3 and fN.txt otherwise, each N % 7
    // bytes long.
    constexpr int Files = 600;
    for (int i = 0; i < Files; ++i)
        env.WriteFile(QStringLiteral("large/f%1.%2").arg(i).arg(i % 3 ? "txt" : "png"),
                      QByteArray(i % 7, 'x'));
    for (int i = 0; i < 24; ++i)
        addLink(QStringLiteral("late-%1").arg(i));
    ASSERT_EQ(::mkdir(QFile::encodeName(folder + "sub").constData(), 0755), 0);

    const auto reply = DirectoryListing("large", folder);
    ASSERT_TRUE(reply.has_value());
    const std::vector<std::string> expected = storedNames(folder);
    ASSERT_EQ(reply->at("children").size(), expected.size());
    // The reply must match readdir's order position by position, which is how the seam between the
    // two halves is checked.
    for (size_t at = 0; at < expected.size(); ++at) {
        const Json& entry = reply->at("children").at(at);
        ASSERT_EQ(entry.at("name"), expected[at]) << "at " << at;
        EXPECT_EQ(keysOf(entry), EntryKeys);
        EXPECT_EQ(entry.at("path"), (folder + QString::fromStdString(expected[at])).toStdString());
        if (expected[at] == "sub") {
            EXPECT_EQ(entry.at("type"), "inode/directory");
        }
        // Links and sub get only the key and path checks; the file checks below run on names
        // starting with 'f'.
        if (expected[at][0] != 'f')
            continue;
        // std::stoi stops at the dot. For "f123.png", substr(1) is "123.png", which gives 123, so
        // the expected length is 123 % 7 = 4 and the type is image/png since 123 % 3 = 0.
        const int number = std::stoi(expected[at].substr(1));
        EXPECT_EQ(entry.at("length"), unsigned(number % 7)) << expected[at];
        EXPECT_EQ(entry.at("type"), number % 3 ? "text/plain" : "image/png") << expected[at];
    }

    // Records, for each link made into a loop, whether it stands in the first or second half of
    // the readdir order. The loop stops once both halves have produced a failure.
    std::set<bool> halvesFailed;
    for (const QString& name : links) {
        const QByteArray outside = QFile::encodeName(env.Path("out-" + name));
        // out-name now links back to large/name, so large/name and out-name point at each other
        // and the entry cannot be resolved.
        ASSERT_EQ(::symlink(QFile::encodeName("large/" + name).constData(), outside.constData()), 0);
        // One unresolvable entry turns the whole answer into an empty object, not a list that
        // skips it.
        EXPECT_EQ(DirectoryListing("large", folder), Json::object()) << name.toStdString();
        // Removing the outside link makes the entry dangle again, so each listing has exactly one
        // loop.
        ASSERT_EQ(::unlink(outside.constData()), 0);
        const auto at = std::find(expected.begin(), expected.end(), name.toStdString());
        // There are 1 + 600 + 24 + 1 = 626 entries, so an index of 313 or more counts as the
        // second half.
        halvesFailed.insert(size_t(at - expected.begin()) >= expected.size() / 2);
        if (halvesFailed.size() == 2)
            break;
    }
    EXPECT_EQ(halvesFailed.size(), 2u) << "no failing entry stood in one of the halves";
    // With every loop undone, the full listing comes back.
    EXPECT_EQ(DirectoryListing("large", folder)->at("children").size(), expected.size());
}

TEST(DirectoryListing, AnEmptyFolderHasNoChildren) {
    Testing::TempEnvironment env;
    // chopped(1) drops the trailing "x", so the path ends in "empty/".
    const QString folder = env.Path("empty/x").chopped(1);
    QDir().mkpath(folder);
    const auto reply = DirectoryListing("{temporary}/./empty", folder);
    ASSERT_TRUE(reply.has_value());
    // The requested path is echoed verbatim, including "./". Comparing the exact dump also fixes
    // the key order and the empty array.
    EXPECT_EQ(reply->dump(), R"({"path":"{temporary}/./empty","children":[]})");
}

TEST(DirectoryListing, DotDotAfterALinkClimbsFromTheLinksTarget) {
    Testing::TempEnvironment env;
    env.WriteFile("deep/share/doc/readme", "r");
    env.WriteFile("deep/share/beside-doc", "b");
    const QString link = env.Path("links/") + "doc";
    ASSERT_EQ(::symlink(QFile::encodeName(env.Root() + "/deep/share/doc").constData(),
                        QFile::encodeName(link).constData()),
              0);

    // The system resolves links/doc/.. to deep/share; as text it would be links.
    const auto reply = DirectoryListing("x", link + "/..");
    ASSERT_TRUE(reply.has_value());
    std::set<std::string> names;
    for (const Json& entry : reply->at("children"))
        names.insert(entry.at("name").get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"doc", "beside-doc"}));
}

// A file, a missing path, a name under a missing folder and a name under a file all give no value
// at all. A failure while listing a real folder gives an empty object instead.
TEST(DirectoryListing, NothingOrAFileGetsNoReply) {
    Testing::TempEnvironment env;
    const QString file = env.WriteFile("file.txt", "12345");
    EXPECT_FALSE(DirectoryListing("a", file).has_value());
    EXPECT_FALSE(DirectoryListing("a", env.Root() + "/missing").has_value());
    EXPECT_FALSE(DirectoryListing("a", env.Root() + "/missing/deeper").has_value());
    EXPECT_FALSE(DirectoryListing("a", file + "/below-a-file").has_value());
}

TEST(DirectoryListing, AFailureAnywhereMakesTheWholeAnswerEmpty) {
    Testing::TempEnvironment env;
    // QTemporaryDir makes its folder 0700: open it so that "nobody" fails only where meant to.
    Testing::SetMode(env.Root(), 0755);
    const QString open = env.Path("open/");
    env.WriteFile("open/a.txt", "a");
    const QString locked = env.Path("locked/");
    env.WriteFile("locked/a.txt", "a");
    // Mode 0000 refuses reading the folder's names at all.
    Testing::SetMode(locked, 0000);
    // Names can be read but no entry described: the failure comes while describing.
    const QString unsearchable = env.Path("unsearchable/");
    env.WriteFile("unsearchable/a.txt", "a");
    env.WriteFile("unsearchable/b.txt", "b");
    // Mode 0644 lets the names be read but, without the search bit, no entry can be described.
    Testing::SetMode(unsearchable, 0644);

    Testing::FilesystemUser nobody;
    const auto control = DirectoryListing("open", open);
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->at("children").size(), 1u) << "the temporary folder must be reachable";
    EXPECT_EQ(DirectoryListing("locked", locked), Json::object());
    EXPECT_EQ(DirectoryListing("unsearchable", unsearchable), Json::object());
}

TEST(DirectoryListing, AccessIsTheCurrentUsers) {
    Testing::TempEnvironment env;
    Testing::SetMode(env.Root(), 0755);
    const QString folder = env.Path("mixed/");
    Testing::SetMode(env.WriteFile("mixed/private.txt", "p"), 0600);
    Testing::SetMode(env.WriteFile("mixed/public.txt", "p"), 0644);
    Testing::SetMode(env.WriteFile("mixed/shared.txt", "p"), 0666);

    Testing::FilesystemUser nobody;
    const auto reply = DirectoryListing("mixed", folder);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->at("children").size(), 3u);
    const struct {
        const char* name;
        bool readable;
        // When the effective user id is 0, only the "other" bits grant access, so the 0600 file
        // allows nothing, 0644 only reading and 0666 both. For any other id, the owner's read and
        // write bits grant both on all three files.
        bool writeable;
    } cases[] = {{"private.txt", ::geteuid() != 0, ::geteuid() != 0},
                 {"public.txt", true, ::geteuid() != 0},
                 {"shared.txt", true, true}};
    for (const auto& c : cases) {
        const Json* entry = entryNamed(*reply, c.name);
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(entry->at("isReadable"), c.readable) << c.name;
        EXPECT_EQ(entry->at("isWriteable"), c.writeable) << c.name;
    }
}

TEST(DirectoryListing, DatesCarryMillisecondsAndTheLocalOffset) {
    // Both expected texts are one instant in two offsets: 14:30 at +05:30 and 06:00 at -03:00 are
    // both 09:00 UTC, with .123 kept. In POSIX TZ strings the sign is inverted, so "IST-05:30"
    // lies east of UTC.
    const qint64 instant = 1797152400123;
    const struct {
        const char* zone;
        std::string expected;
    } cases[] = {
        {"IST-05:30", "2026-12-13T14:30:00.123+05:30"},
        {"XYZ+03", "2026-12-13T06:00:00.123-03:00"},
    };
    for (const auto& c : cases) {
        ScopedVariable zone("TZ", QByteArray(c.zone));
        ::tzset();
        // The text must equal the expected one and also parse back to the same millisecond.
        const std::string text = ListingDateTime(instant);
        EXPECT_EQ(text, c.expected) << c.zone;
        EXPECT_EQ(QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs).toMSecsSinceEpoch(),
                  instant);
    }
    ::tzset();
    // The current time must come out in the same form: three fraction digits and either Z or a
    // signed hh:mm offset.
    static const QRegularExpression form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$)");
    const std::string now = ListingDateTime(QDateTime::currentMSecsSinceEpoch());
    EXPECT_TRUE(form.match(QString::fromStdString(now)).hasMatch()) << now;
}

// The remembered types must be exactly the database's, also for names that patterns other
// than a plain suffix match (whole names, prefixes, character classes, case).
TEST(DirectoryListing, TypeByNameAgreesWithTheMimeDatabase) {
    const QMimeDatabase database;
    // The TypeByName object keeps whatever it remembers across all calls, and each answer must
    // equal the database's match by name alone.
    TypeByName types;
    const char* const names[] = {
        "a.txt",         "b.txt",          "README",      "README.md",      "notes.md",
        "Makefile",      "makefile",       "Makefile.am", "x.am",           "CMakeLists.txt",
        "other.txt",     "archive.tar.gz", "plain.gz",    "ARCHIVE.TAR.GZ", "backup.txt~",
        "copy.txt",      "libz.so.1",      "libz.so",     "page.1",         "x.1",
        "main.C",        "main.c",         ".bashrc",     "x.bashrc",       "noextension",
        "core",          "core.txt",       "README.txt",  "file.",          "..",
        "a.b.c.unknown", "d.b.c.unknown",  "001.vdr",     "x.vdr",          "ChangeLog",
        "Change.log"};
    // Asked twice in a row and in another order: what is remembered must not leak across names.
    for (int pass = 0; pass < 2; ++pass)
        for (const char* name : names) {
            const QString path = QStringLiteral("/some/folder/") + QString::fromUtf8(name);
            EXPECT_EQ(types.Of(path), database.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name())
                << name;
        }
}

// Dates are written by hand for speed; the text must be the one QDateTime writes, in zones
// with whole, half and quarter hours, negative offsets and summer time.
TEST(DirectoryListing, DateTextsMatchQtsInSeveralZones) {
    // The Qt reference fixes the local offset into the QDateTime before writing it, so its text
    // carries that offset.
    const auto qtText = [](qint64 msecs) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(msecs);
        return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs).toStdString();
    };
    const qint64 instants[] = {0,
                               999,
                               1000,
                               -1,
                               -86400000LL * 365 * 120,
                               1711846799999, // just before summer time in Berlin
                               1711846800000, // its first millisecond
                               1729990800000, // the hour that repeats in Berlin
                               1700000000123,
                               253402214399999, // the last plainly written millisecond
                               253402300799999};
    for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kathmandu",
                             "Australia/Lord_Howe", "America/Los_Angeles"}) {
        const ScopedVariable tz("TZ", QByteArray(zone));
        ::tzset();
        for (const qint64 msecs : instants)
            EXPECT_EQ(ListingDateTime(msecs), qtText(msecs)) << zone << " " << msecs;
        // A sweep over the years, a little off whole days and hours.
        for (qint64 msecs = 0; msecs < 4102444800000; msecs += 86400000LL * 37 + 3599999)
            ASSERT_EQ(ListingDateTime(msecs), qtText(msecs)) << zone << " " << msecs;
    }
    ::tzset();
}
