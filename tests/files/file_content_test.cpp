// File content as Base64 text, and the system calls that read and replace whole files.
#include <gtest/gtest.h>

#include <QDir>
#include <QRandomGenerator>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "files/file_content.h"
#include "files_test_support.h"
#include "platform/file_system.h"
#include "support/filesystem_user.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;

namespace {

QByteArray randomBytes(qsizetype count) {
    QByteArray bytes(count, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The error number and message of the IOError that call throws; 0 when it throws none.
template <typename Call> std::pair<int, std::string> ioError(Call call) {
    try {
        call();
    } catch (const IOError& error) {
        return {error.ErrorNumber(), error.what()};
    }
    return {0, {}};
}

std::pair<int, std::string> systemError(int number) {
    return {number, std::strerror(number)};
}

// A PNG header and every byte value: no text encoding can carry these unchanged.
QByteArray binaryBytes() {
    QByteArray bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}

QStringList partFiles(const QString& folder) {
    return QDir(folder).entryList({"*.part"}, QDir::Files | QDir::Hidden);
}

} // namespace

TEST(Base64, LinesOf76CharactersWithoutATrailingBreak) {
    EXPECT_EQ(Base64Lines(QByteArray()), "");
    EXPECT_EQ(Base64Lines(QByteArray("f")), "Zg==");
    EXPECT_EQ(Base64Lines(QByteArray("foobar")), "Zm9vYmFy");

    const struct {
        qsizetype bytes;
        std::vector<size_t> lines;
    } cases[] = {
        {57, {76}},
        {58, {76, 4}},
        {100, {76, 60}},
        {114, {76, 76}},
        {1000, {76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 44}},
    };
    for (const auto& c : cases) {
        const QByteArray bytes = randomBytes(c.bytes);
        const std::string text = Base64Lines(bytes);
        std::vector<size_t> lines;
        for (const QByteArray& line : QByteArray::fromStdString(text).split('\n'))
            lines.push_back(size_t(line.size()));
        EXPECT_EQ(lines, c.lines) << c.bytes << " bytes";
        std::string joined = text;
        std::erase(joined, '\n');
        EXPECT_EQ(QByteArray::fromStdString(joined), bytes.toBase64()) << c.bytes << " bytes";
        EXPECT_EQ(DecodeBase64(text), bytes) << c.bytes << " bytes";
    }
}

TEST(Base64, DecodingAcceptsBlanksAndLineBreaksBetweenCharacters) {
    const struct {
        std::string text;
        QByteArray bytes;
    } cases[] = {
        {"", ""},
        {" \n\t", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"Zm9v\nYmFy", "foobar"},
        {" Zm 9v\tYm\r\nFy \n", "foobar"},
        {"Zm9vYg\n==", "foob"},
        {"AAEC/f7/", QByteArray("\x00\x01\x02\xfd\xfe\xff", 6)},
    };
    for (const auto& c : cases) {
        const auto decoded = DecodeBase64(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
}

TEST(Base64, DecodingRefusesEverythingElse) {
    const std::string refused[] = {
        "Zm9v!",      // not in the alphabet
        "Zm9-",       // the URL alphabet's characters
        "Zm9_",       //
        "Zg==Zm9v",   // padding in the middle
        "Zg=\n=Zm9v", //
        "Zm=v",       // a character after padding
        "=Zm9",       //
        "Z===",       // too much padding
        "Zm9",        // not a whole group
        "Zg=",        //
        "Zm9vY",      //
        "Zm9v\x01",   // a control character that is no blank
    };
    for (const std::string& text : refused)
        EXPECT_FALSE(DecodeBase64(text).has_value()) << text;
}

TEST(Base64, LargeTextDecodesAcrossItsInternalBlocks) {
    const QByteArray bytes = randomBytes(300001);
    const std::string text = Base64Lines(bytes);
    EXPECT_EQ(DecodeBase64(text), bytes);
    // Large enough for the result to be given large pages.
    const QByteArray large = randomBytes(12 << 20);
    EXPECT_EQ(DecodeBase64(Base64Lines(large)), large);

    // Padding that ends one block of the decoder must still refuse the text that follows it.
    std::string padded(65532, 'A');
    padded += "Zg==";
    EXPECT_TRUE(DecodeBase64(padded).has_value());
    EXPECT_FALSE(DecodeBase64(padded + "Zm9v").has_value());
    // A group split by a line break at the block's end still decodes.
    std::string split(65534, 'A');
    split += "\nAA";
    EXPECT_EQ(DecodeBase64(split), QByteArray(65536 / 4 * 3, '\0'));
}

TEST(FileContent, ReadsAnyFileAsBase64Lines) {
    Testing::TempEnvironment env;
    const QByteArray hundred = randomBytes(100);
    const QString path = env.WriteFile("hundred.bin", hundred);
    bool opened = false;
    const std::string text = ReadFileBase64(path, [&] { opened = true; });
    EXPECT_TRUE(opened);
    EXPECT_EQ(text.size(), 137u);
    EXPECT_EQ(text.find('\n'), 76u);
    EXPECT_EQ(DecodeBase64(text), hundred);

    EXPECT_EQ(ReadFileBase64(env.WriteFile("empty", "")), "");

    // Bigger than one piece of the reader, and not a multiple of three.
    const QByteArray large = randomBytes(1000003);
    EXPECT_EQ(DecodeBase64(ReadFileBase64(env.WriteFile("large.bin", large))), large);

    // As text inside a JSON string, after what the caller wrote when the file opened: the
    // same lines as Qt's encoding broken every 76 characters, across the reader's pieces
    // (233,472 bytes) and with each remainder.
    for (const qsizetype size : {qsizetype(1), qsizetype(2), qsizetype(57), qsizetype(233472),
                                 qsizetype(233473), qsizetype(2 * 233472 + 2)}) {
        const QByteArray bytes = randomBytes(size);
        QByteArray expected = "head:";
        const QByteArray plain = bytes.toBase64();
        for (qsizetype at = 0; at < plain.size(); at += 76)
            expected += (at > 0 ? "\\n" : "") + plain.mid(at, 76);
        std::string text = "he";
        AppendFileBase64(
            text, env.WriteFile("sized.bin", bytes), [&] { text += "ad:"; }, "\\n");
        EXPECT_TRUE(QByteArray::fromStdString(text) == expected) << size << " bytes";
    }
}

// Items that are no regular file, each with what makes the old code wait on it and what lets
// such a wait end, so that a regression fails here instead of hanging the suite.
struct SpecialItem {
    std::string name;
    QString path;
    std::function<void()> release; // ends a read or write stuck on the item
};

class SpecialItems {
public:
    explicit SpecialItems(const Testing::TempEnvironment& env) : mRoot(env.Root()) {}
    ~SpecialItems() {
        for (const int fd : mDescriptors)
            if (fd >= 0)
                ::close(fd);
    }

    QString Fifo(const char* name) {
        const QString path = mRoot + "/" + name;
        if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
        return path;
    }
    // A pipe with a writer that never writes: a read waits until the writer goes.
    SpecialItem SilentWriterFifo() {
        const QString path = Fifo("silent-writer");
        const int fd = keep(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC));
        return {"a pipe whose writer never writes", path, closer(fd)};
    }
    // A pipe nobody reads: opening it to write waits until a reader comes.
    SpecialItem ReaderlessFifo(const char* name) {
        const QString path = Fifo(name);
        return {"a pipe without a reader", path, [path, this] {
                    keep(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                }};
    }
    // A terminal nobody types into: a read waits for a line.
    SpecialItem Terminal() {
        const int master = keep(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0)
            throw std::runtime_error("no terminal");
        return {"a terminal", QString::fromLocal8Bit(::ptsname(master)), closer(master)};
    }
    SpecialItem Link(const SpecialItem& item) {
        const QString link = mRoot + "/link-" + QString::number(mDescriptors.size());
        if (::symlink(QFile::encodeName(item.path).constData(), QFile::encodeName(link).constData()) != 0)
            throw std::runtime_error("symlink failed");
        return {"a link to " + item.name, link, item.release};
    }

private:
    int keep(int fd) {
        if (fd < 0)
            throw std::runtime_error(std::string("cannot open: ") + std::strerror(errno));
        mDescriptors.push_back(fd);
        return fd;
    }
    std::function<void()> closer(int fd) {
        const size_t index = mDescriptors.size() - 1;
        return [this, index, fd] {
            if (mDescriptors[index] == fd) {
                ::close(fd);
                mDescriptors[index] = -1;
            }
        };
    }
    QString mRoot;
    std::vector<int> mDescriptors;
};

// Runs call on a thread of its own; a call still running after a generous time is released
// through the item, and that counts as a failure: the window would have hung there.
template <typename Call> std::pair<int, std::string> withoutWaiting(const SpecialItem& item, Call call) {
    auto running = std::async(std::launch::async, [&] { return ioError(call); });
    if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "waited on " << item.name;
        item.release();
    }
    return running.get();
}

// The refusal of anything that is no regular file: no system text, a clear one of our own.
void expectNotRegular(const std::pair<int, std::string>& error, const std::string& item) {
    EXPECT_EQ(error.first, EINVAL) << item;
    EXPECT_NE(error.second.find("Not a regular file"), std::string::npos) << item << ": " << error.second;
}

TEST(FileContent, OnlyRegularFilesAreReadAndNothingWaits) {
    Testing::TempEnvironment env;
    SpecialItems items(env);
    const SpecialItem silent = items.SilentWriterFifo();
    std::vector<SpecialItem> cases{
        {"a pipe without a writer", items.Fifo("no-writer"), [] {}},
        silent,
        items.Link(silent),
        items.Terminal(),
        // Never ends: it must be refused, not read until the size limit.
        {"an endless device", "/dev/zero", [] {}},
    };
    for (const SpecialItem& item : cases) {
        bool sized = false;
        qint64 delivered = 0;
        const auto error = withoutWaiting(item, [&] {
            Platform::ReadFile(
                item.path, 1 << 20, [&](qint64) { sized = true; },
                [&](const char*, qsizetype count) { delivered += count; });
        });
        expectNotRegular(error, item.name);
        EXPECT_FALSE(sized) << item.name;
        EXPECT_EQ(delivered, 0) << item.name;
    }
}

TEST(FileContent, AFileOverTheLimitIsRefusedBeforeAnyMemoryIsTaken) {
    Testing::TempEnvironment env;
    const QString path = env.WriteFile("eleven.txt", "eleven byte");
    bool sized = false;
    const auto error = ioError([&] {
        Platform::ReadFile(
            path, 10, [&](qint64) { sized = true; }, [](const char*, qsizetype) {});
    });
    EXPECT_EQ(error, systemError(EFBIG));
    EXPECT_FALSE(sized);
}

TEST(ReplaceFile, OnlyRegularFilesAreReplacedAndNothingWaits) {
    Testing::TempEnvironment env;
    SpecialItems items(env);
    const SpecialItem readerless = items.ReaderlessFifo("no-reader");
    const std::vector<SpecialItem> cases{
        readerless,
        items.Link(items.ReaderlessFifo("no-reader-behind-a-link")),
        items.Terminal(),
    };
    for (const SpecialItem& item : cases) {
        expectNotRegular(withoutWaiting(item, [&] { Platform::ReplaceFile(item.path, "x"); }), item.name);
        EXPECT_FALSE(QFileInfo(item.path).isFile()) << item.name << " was replaced by a file";
    }
}

TEST(FileSystem, APathHoldingANulIsRefusedWhole) {
    Testing::TempEnvironment env;
    const QString folder = env.Path("folder/");
    env.WriteFile("folder/a.txt", "a");
    const QString nul = QString(QChar(0));

    // The system would see only "folder/x.txt" and "folder/a.txt".
    EXPECT_EQ(ioError([&] { Platform::ReplaceFile(folder + "x.txt" + nul + "/../../y", "x"); }).first,
              EINVAL);
    EXPECT_FALSE(QFileInfo::exists(folder + "x.txt"));
    EXPECT_EQ(ioError([&] { Platform::ReadFile(folder + "a.txt" + nul + "/../b", 100, {}, {}); }).first,
              EINVAL);
    EXPECT_EQ(ioError([&] { Platform::FolderEntries(folder + ".." + nul); }).first, EINVAL);
    EXPECT_EQ(ioError([&] { Platform::Status(folder + "a.txt" + nul + "x"); }).first, EINVAL);
}

TEST(FileContent, ReadFailuresCarryTheSystemsErrorNumberAndText) {
    Testing::TempEnvironment env;
    Testing::SetMode(env.Root(), 0755);
    const QString readable = env.WriteFile("folder/readable.txt", "yes");
    const QString secret = env.WriteFile("folder/secret.txt", "no");
    Testing::SetMode(secret, 0000);

    bool opened = false;
    const auto notice = [&] { opened = true; };
    EXPECT_EQ(ioError([&] { ReadFileBase64(env.Root() + "/missing.txt", notice); }), systemError(ENOENT));
    EXPECT_EQ(ioError([&] { ReadFileBase64(env.Root() + "/nofolder/x.txt", notice); }), systemError(ENOENT));
    EXPECT_EQ(ioError([&] { ReadFileBase64(readable + "/x", notice); }), systemError(ENOTDIR));
    EXPECT_EQ(ioError([&] { ReadFileBase64(env.Root() + "/folder", notice); }), systemError(EISDIR));
    EXPECT_FALSE(opened) << "nothing was opened for reading";

    Testing::FilesystemUser nobody;
    EXPECT_EQ(ReadFileBase64(readable), "eWVz") << "the folder must be reachable";
    EXPECT_EQ(ioError([&] { ReadFileBase64(secret, notice); }), systemError(EACCES));
    EXPECT_FALSE(opened);
}

TEST(ReplaceFile, WritesBytesUnchangedAndKeepsPermissionBits) {
    Testing::TempEnvironment env;
    const QString folder = env.Path("out/");
    const QByteArray bytes = binaryBytes();

    const mode_t oldMask = ::umask(022);
    Platform::ReplaceFile(folder + "new.png", std::string_view(bytes.constData(), size_t(bytes.size())));
    ::umask(oldMask);
    EXPECT_EQ(Testing::ReadAll(folder + "new.png"), bytes);
    EXPECT_EQ(Testing::ModeOf(folder + "new.png"), 0644u);
    EXPECT_EQ(DecodeBase64(ReadFileBase64(folder + "new.png")), bytes);

    const QString kept = env.WriteFile("out/kept.sh", "a much longer old content");
    Testing::SetMode(kept, 0640);
    Platform::ReplaceFile(kept, "new");
    EXPECT_EQ(Testing::ReadAll(kept), "new");
    EXPECT_EQ(Testing::ModeOf(kept), 0640u);

    Platform::ReplaceFile(kept, "");
    EXPECT_TRUE(QFileInfo::exists(kept));
    EXPECT_EQ(QFileInfo(kept).size(), 0);
    EXPECT_EQ(partFiles(folder), QStringList()) << "no temporary file is left behind";
}

TEST(ReplaceFile, FollowsALinkToTheFileItNames) {
    Testing::TempEnvironment env;
    const QString real = env.WriteFile("real.txt", "old");
    const QString link = env.Root() + "/alias.txt";
    ASSERT_EQ(::symlink("real.txt", QFile::encodeName(link).constData()), 0);
    Platform::ReplaceFile(link, "through the link");
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(Testing::ReadAll(real), "through the link");
}

// Takes another effective user for the whole process for a scope (root only): unlike
// FilesystemUser, this changes the user the process is, which the link rule asks for.
class EffectiveUser {
public:
    explicit EffectiveUser(uid_t user) : mActive(user != ::geteuid()) {
        if (mActive && ::seteuid(user) != 0)
            throw std::runtime_error("cannot take the effective user id");
    }
    ~EffectiveUser() {
        if (mActive)
            (void)::seteuid(0);
    }
    EffectiveUser(const EffectiveUser&) = delete;
    EffectiveUser& operator=(const EffectiveUser&) = delete;

private:
    bool mActive;
};

TEST(ReplaceFile, ALinkInAStickyFolderEveryoneWritesIsFollowedOnlyForTheUserOrTheFoldersOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give links and folders to other users";
    constexpr uid_t Other = 65534;
    constexpr uid_t FolderOwner = 1234;
    struct Case {
        const char* name;
        mode_t folderMode;
        uid_t folderOwner;
        uid_t linkOwner;
        uid_t saver;         // the effective user who saves
        bool throughOwnLink; // the save reaches the planted link through a link of the user's
        bool followed;
    };
    const Case cases[] = {
        {"another user's link in a sticky folder everyone writes", 01777, 0, Other, 0, false, false},
        {"the same, reached through the user's own link", 01777, 0, Other, 0, true, false},
        {"another user's link, saved by a user who is not root", 01777, Other, 0, FolderOwner, false, false},
        {"the saving user's own link", 01777, FolderOwner, 0, 0, false, true},
        {"the saving user's own link, not root", 01777, Other, FolderOwner, FolderOwner, false, true},
        {"the folder owner's link", 01777, FolderOwner, FolderOwner, 0, false, true},
        {"a folder without the sticky bit", 0777, 0, Other, 0, false, true},
        {"a sticky folder only its group may write", 01775, 0, Other, 0, false, true},
    };
    Testing::TempEnvironment env;
    Testing::SetMode(env.Root(), 0755);
    // The targets may be written by every saving user, so only the link rule can refuse.
    const QString home = env.Path("home/");
    Testing::SetMode(home, 0777);
    int index = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const QString number = QString::number(index++);
        const QString target = env.WriteFile("home/bashrc" + number, "secret");
        Testing::SetMode(target, 0666);
        const QString shared = env.Path("shared" + number + "/");
        const QByteArray link = QFile::encodeName(shared + "export.csv");
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), link.constData()), 0);
        ASSERT_EQ(::lchown(link.constData(), test.linkOwner, test.linkOwner), 0);
        ASSERT_EQ(::chown(QFile::encodeName(shared).constData(), test.folderOwner, test.folderOwner), 0);
        Testing::SetMode(shared, test.folderMode);
        QString saved = QFile::decodeName(link);
        if (test.throughOwnLink) {
            saved = home + "own" + number;
            ASSERT_EQ(::symlink(link.constData(), QFile::encodeName(saved).constData()), 0);
        }

        const auto error = [&] {
            EffectiveUser saver(test.saver);
            return ioError([&] { Platform::ReplaceFile(saved, "planted"); });
        }();
        if (test.followed) {
            EXPECT_EQ(error.first, 0) << error.second;
            EXPECT_EQ(Testing::ReadAll(target), "planted");
        } else {
            EXPECT_EQ(error.first, EACCES);
            EXPECT_NE(error.second.find(link.toStdString()), std::string::npos)
                << "the answer names the refused link: " << error.second;
            EXPECT_EQ(Testing::ReadAll(target), "secret");
            EXPECT_EQ(partFiles(home), QStringList());
        }
        EXPECT_TRUE(QFileInfo(QFile::decodeName(link)).isSymLink());
    }
}

TEST(ReplaceFile, TheSetIdBitsOfTheReplacedFileAreDropped) {
    struct Case {
        const char* name;
        mode_t mode;
        bool hardLinked; // written in place
    };
    const Case cases[] = {
        {"set-user-id", 04755, false},
        {"set-group-id", 02755, false},
        {"both, on a hard-linked file", 06755, true},
    };
    Testing::TempEnvironment env;
    int index = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const QString file = env.WriteFile("tool" + QString::number(index++), "old");
        if (test.hardLinked) {
            ASSERT_EQ(
                ::link(QFile::encodeName(file).constData(), QFile::encodeName(file + ".other").constData()),
                0);
        }
        Testing::SetMode(file, test.mode);
        ASSERT_EQ(Testing::ModeOf(file), test.mode) << "the system must let the owner set the bits";
        Platform::ReplaceFile(file, "new");
        EXPECT_EQ(Testing::ReadAll(file), "new");
        EXPECT_EQ(Testing::ModeOf(file), 0755u);
    }
}

TEST(ReplaceFile, ASharedFileKeepsItsOwnerWhenAnotherUserSaves) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hand a file to another user";
    Testing::TempEnvironment env;
    Testing::SetMode(env.Root(), 0755);
    const QString shared = env.Path("team/");
    Testing::SetMode(shared, 0777);
    // Written by its owner (uid 1234), writable by the group nobody belongs to.
    const QString file = env.WriteFile("team/plan.txt", "old");
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 1234, 65534), 0);
    Testing::SetMode(file, 0664);
    {
        Testing::FilesystemUser nobody;
        Platform::ReplaceFile(file, "new");
    }
    EXPECT_EQ(Testing::ReadAll(file), "new");
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u) << "the owner must stay, as an in-place write leaves it";
    EXPECT_EQ(status.st_gid, 65534u);
    EXPECT_EQ(status.st_mode & 07777, 0664u);
}

TEST(ReplaceFile, RefusedWritesLeaveTheOldContentWhole) {
    Testing::TempEnvironment env;
    Testing::SetMode(env.Root(), 0755);
    // Everyone may create files here: only the target's own bits can refuse the write.
    const QString shared = env.Path("shared/");
    Testing::SetMode(shared, 0777);
    const QString readOnly = env.WriteFile("shared/read-only.txt", "old content");
    Testing::SetMode(readOnly, 0444);
    const QString writable = env.WriteFile("shared/writable.txt", "old");
    Testing::SetMode(writable, 0666);
    const QString folderTarget = env.Path("shared/a-folder/");
    QDir().mkpath(folderTarget);

    EXPECT_EQ(ioError([&] { Platform::ReplaceFile(env.Root() + "/nofolder/x.txt", "x"); }),
              systemError(ENOENT));
    EXPECT_FALSE(QFileInfo::exists(env.Root() + "/nofolder"));
    EXPECT_EQ(ioError([&] { Platform::ReplaceFile(folderTarget, "x"); }), systemError(EISDIR));
    EXPECT_TRUE(QFileInfo(folderTarget).isDir());

    {
        Testing::FilesystemUser nobody;
        Platform::ReplaceFile(writable, "new");
        EXPECT_EQ(ioError([&] { Platform::ReplaceFile(readOnly, "new content"); }), systemError(EACCES));
    }
    EXPECT_EQ(Testing::ReadAll(writable), "new") << "the folder must be writable for nobody";
    EXPECT_EQ(Testing::ReadAll(readOnly), "old content");
    EXPECT_EQ(Testing::ModeOf(readOnly), 0444u);
    EXPECT_EQ(partFiles(shared), QStringList());
}
