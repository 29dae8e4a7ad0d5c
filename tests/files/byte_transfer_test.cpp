// The plain pieces under the file channel: the Range field read against a file's size, and a
// replacement written in pieces that changes nothing until its commit.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "files/byte_range.h"
#include "platform/file_stream.h"

using namespace TessavinBundle;

namespace {

// Each row gives a Range field (or none), the file size, the expected kind and the inclusive first
// and last byte. For example, "bytes=-5" on 100 bytes is a suffix of five, so 100 - 5 = 95 through
// 99, and "bytes=-500" is cut to the whole 0 through 99.
TEST(ByteRangeTest, ReadsOneRangeAgainstTheSize) {
    using K = ByteRange::Kind;
    // Rows whose kind is Unsatisfiable carry First 0 and Last -1, but those are never compared.
    // They cover a start at or past the size, a zero-length suffix and any range on an empty file.
    const struct {
        std::optional<std::string_view> Field;
        qint64 Size;
        K Is;
        qint64 First, Last;
    } cases[] = {
        {std::nullopt, 100, K::Whole, 0, 99},
        {"bytes=0-9", 100, K::Part, 0, 9},
        {"bytes=50-", 100, K::Part, 50, 99},
        {"bytes=90-1000", 100, K::Part, 90, 99}, // the end is cut to the file's
        {"bytes=-5", 100, K::Part, 95, 99},
        {"bytes=-500", 100, K::Part, 0, 99},
        {"bytes=99-99", 100, K::Part, 99, 99},
        {"bytes=100-", 100, K::Unsatisfiable, 0, -1},
        {"bytes=100-200", 100, K::Unsatisfiable, 0, -1},
        {"bytes=-0", 100, K::Unsatisfiable, 0, -1},
        {"bytes=0-", 0, K::Unsatisfiable, 0, -1},
        // Forms a server may ignore: the whole file.
        {"bytes=0-1,5-6", 100, K::Whole, 0, 99},
        {"items=0-1", 100, K::Whole, 0, 99},
        {"bytes=5-2", 100, K::Whole, 0, 99},
        {"bytes=x-2", 100, K::Whole, 0, 99},
        {"bytes=+1-2", 100, K::Whole, 0, 99},
        {"bytes=99999999999999999999-", 100, K::Whole, 0, 99},
    };
    for (const auto& c : cases) {
        // The trace labels a failing expectation with the field's text, or "(none)", so the row
        // can be told apart among the loop's iterations.
        SCOPED_TRACE(c.Field ? std::string(*c.Field) : std::string("(none)"));
        const ByteRange range = ByteRange::Of(c.Field, c.Size);
        EXPECT_EQ(range.Is, c.Is);
        // Bounds are compared only when the expected kind is not Unsatisfiable.
        if (c.Is != K::Unsatisfiable) {
            EXPECT_EQ(range.First, c.First);
            EXPECT_EQ(range.Last, c.Last);
        }
    }
}

// Each test gets its own temporary folder, and the helpers write, read and list files in it. The
// listing includes hidden names, so a leftover hidden file from a replacement shows up in the
// count.
class FileReplacementTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return folder.path() + QLatin1Char('/') + name; }
    void write(const QString& name, const QByteArray& bytes) const {
        QFile file(path(name));
        // A failing ASSERT here returns only from this helper, not from the test that called it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    }
    QByteArray read(const QString& name) const {
        QFile file(path(name));
        // A file that cannot be opened reads as a marker text, so a failed comparison shows that
        // text rather than an empty array.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    QStringList entries() const { return QDir(folder.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir folder;
};

TEST_F(FileReplacementTest, NothingChangesBeforeTheCommitAndNothingIsLeftWithoutIt) {
    write(QStringLiteral("t.txt"), "old");
    {
        Platform::FileReplacement replacement(path(QStringLiteral("t.txt")));
        replacement.Write("new ", 4);
        replacement.Write("content", 7);
        EXPECT_EQ(read(QStringLiteral("t.txt")), "old");
        EXPECT_EQ(entries().size(), 2) << "the hidden file beside the target";
    }
    EXPECT_EQ(read(QStringLiteral("t.txt")), "old");
    EXPECT_EQ(entries(), QStringList{QStringLiteral("t.txt")});

    Platform::FileReplacement replacement(path(QStringLiteral("t.txt")));
    replacement.Write("new content", 11);
    replacement.Commit();
    EXPECT_EQ(read(QStringLiteral("t.txt")), "new content");
    EXPECT_EQ(entries(), QStringList{QStringLiteral("t.txt")});
}

// Mode 04750 is the set-user-id bit plus 0750, and b.txt is a second name for the same inode.
// Reading "shared" through b.txt therefore shows that the commit wrote into the existing file
// rather than putting a new file under the name a.txt.
TEST_F(FileReplacementTest, KeepsPermissionsAndHardLinks) {
    write(QStringLiteral("a.txt"), "old");
    ASSERT_EQ(::chmod(QFile::encodeName(path(QStringLiteral("a.txt"))).constData(), 04750), 0);
    ASSERT_EQ(::link(QFile::encodeName(path(QStringLiteral("a.txt"))).constData(),
                     QFile::encodeName(path(QStringLiteral("b.txt"))).constData()),
              0);
    {
        // Cancelled: the hard-linked file is written in place only at the commit.
        Platform::FileReplacement replacement(path(QStringLiteral("a.txt")));
        replacement.Write("never", 5);
    }
    EXPECT_EQ(read(QStringLiteral("b.txt")), "old");
    Platform::FileReplacement replacement(path(QStringLiteral("a.txt")));
    replacement.Write("shared", 6);
    replacement.Commit();
    EXPECT_EQ(read(QStringLiteral("b.txt")), "shared");
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(path(QStringLiteral("a.txt"))).constData(), &status), 0);
    // The mask 07777 keeps the permission and special bits, so 04750 going to 0750 shows that only
    // the set-user-id bit was dropped.
    EXPECT_EQ(status.st_mode & 07777, 0750u) << "the set-user-id bit goes, the others stay";
    // Only a.txt and b.txt remain, so no hidden file is left after the commit.
    EXPECT_EQ(entries().size(), 2);
}

// Each row is a path the constructor must refuse by throwing IOError with that errno: a directory,
// a name under a missing folder, and a name with an embedded NUL character.
TEST_F(FileReplacementTest, RefusesWhatASaveRefuses) {
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("sub")));
    const struct {
        QString Path;
        int Error;
    } cases[] = {
        {path(QStringLiteral("sub")), EISDIR},
        {path(QStringLiteral("missing/x.txt")), ENOENT},
        {path(QStringLiteral("a")) + QChar(0) + QStringLiteral("b"), EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path.toStdString());
        try {
            Platform::FileReplacement replacement(c.Path);
            // This line is reached only if the constructor returned; a throw skips it and goes to
            // the catch below.
            ADD_FAILURE() << "not refused";
        } catch (const IOError& error) {
            EXPECT_EQ(error.ErrorNumber(), c.Error);
        }
    }
}

} // namespace
