// A finished download put in its place: the whole file appears under its name in one step, what
// stands at the name stays unless replacing it was agreed (and is then replaced as a save
// replaces a file), across file systems too, and only the user's own regular file is moved.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "platform/finished_download.h"

using namespace TessavinBundle;
using Platform::ExistingItem;

namespace {

// Truncates, so each call replaces the whole content. A failed ASSERT returns only from this
// helper, and the calling test goes on.
void write(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

// Gives a marker instead of failing, so a missing file shows up as a mismatch in the comparison.
QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The system's error number of the placement's failure; 0 when it succeeded.
int placeFailure(const QString& partial, const QString& target, ExistingItem existing) {
    // Turns an IOError into its error number for comparison. Exceptions of any other type
    // propagate and fail the test.
    try {
        Platform::PlaceFinishedFile(partial, target, existing);
        return 0;
    } catch (const IOError& error) {
        return error.ErrorNumber();
    }
}

// Each test gets its own temporary directory, which goes away with the fixture.
class FinishedDownloadTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    QTemporaryDir dir;
};

// With nothing at the name, Keep and Replace must act alike. Each round rewrites the partial
// because the previous placement took it away.
TEST_F(FinishedDownloadTest, TheWholeFileTakesAFreeNameAndItsHiddenNameGoes) {
    const QString partial = path(QStringLiteral(".report.txt.x1.download"));
    write(partial, "whole content");
    const QString target = path(QStringLiteral("report.txt"));
    for (ExistingItem existing : {ExistingItem::Keep, ExistingItem::Replace}) {
        // Frees the name the previous round filled.
        QFile::remove(target);
        write(partial, "whole content");
        Platform::PlaceFinishedFile(partial, target, existing);
        EXPECT_EQ(read(target), "whole content");
        EXPECT_FALSE(QFileInfo::exists(partial));
    }
}

// A regular file, a link to a file, a dangling link and a directory all refuse with EEXIST under
// Keep. Neither the target nor the partial may change, so the download stays available for another
// name.
TEST_F(FinishedDownloadTest, WhatStandsAtTheNameStaysUnlessReplacingItWasAgreed) {
    const QString partial = path(QStringLiteral(".new.download"));
    ASSERT_TRUE(QDir().mkdir(path(QStringLiteral("folder"))));
    write(path(QStringLiteral("elsewhere")), "the link's target");
    ASSERT_EQ(
        ::symlink(qPrintable(path(QStringLiteral("elsewhere"))), qPrintable(path(QStringLiteral("link")))),
        0);
    ASSERT_EQ(::symlink("/nonexistent/file", qPrintable(path(QStringLiteral("dangling")))), 0);
    write(path(QStringLiteral("file")), "old");
    for (const char* name : {"file", "link", "dangling", "folder"}) {
        SCOPED_TRACE(name);
        write(partial, "new");
        EXPECT_EQ(placeFailure(partial, path(QString::fromLatin1(name)), ExistingItem::Keep), EEXIST);
        EXPECT_EQ(read(partial), "new") << "the download stays for another name";
    }
    EXPECT_EQ(read(path(QStringLiteral("file"))), "old");
    EXPECT_EQ(read(path(QStringLiteral("elsewhere"))), "the link's target");
    // Still a link: nothing was created at its missing target.
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("dangling"))).isSymLink());
}

// Replacing writes into the existing file, so its 0640 mode and its hard link "second name" see
// the new bytes. The longer old content must be cut off entirely.
TEST_F(FinishedDownloadTest, AnAgreedReplacementKeepsTheFilesBitsAndItsOtherNames) {
    const QString target = path(QStringLiteral("kept.txt"));
    write(target, "old content, longer than the new");
    ASSERT_EQ(::chmod(qPrintable(target), 0640), 0);
    ASSERT_EQ(::link(qPrintable(target), qPrintable(path(QStringLiteral("second name")))), 0);
    const QString partial = path(QStringLiteral(".kept.txt.y2.download"));
    write(partial, "new");
    Platform::PlaceFinishedFile(partial, target, ExistingItem::Replace);
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(read(path(QStringLiteral("second name"))), "new");
    struct stat status {};
    ASSERT_EQ(::stat(qPrintable(target), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_FALSE(QFileInfo::exists(partial));
    // Only the two names are left: no hidden file of the save.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

// Needs a directory on another device. It compares st_dev of the temporary directory and /dev/shm
// and skips when they match or /dev/shm is unusable.
TEST_F(FinishedDownloadTest, AcrossFileSystemsTheBytesAreCopiedBesideTheTargetFirst) {
    QTemporaryDir other(QStringLiteral("/dev/shm/finished-download-XXXXXX"));
    struct stat here {
    }, there{};
    if (!other.isValid() || ::stat(qPrintable(dir.path()), &here) != 0 ||
        ::stat(qPrintable(other.path()), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    const QString partial = path(QStringLiteral(".big.bin.z3.download"));
    // 3 MiB plus 5 bytes of the pattern i*7 cut to a char, so a short or shifted copy changes the
    // compared bytes.
    QByteArray content(3 * 1024 * 1024 + 5, '\0');
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 7);
    write(partial, content);
    const QString target = QDir(other.path()).filePath(QStringLiteral("big.bin"));
    Platform::PlaceFinishedFile(partial, target, ExistingItem::Keep);
    EXPECT_EQ(read(target), content);
    EXPECT_FALSE(QFileInfo::exists(partial));
    // Only the final name is left on the other file system, no copy under another name.
    EXPECT_EQ(QDir(other.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("big.bin")});

    // A second placement onto the now-taken name with Keep fails with EEXIST. The target keeps its
    // first content, and the other file system again holds only big.bin.
    write(partial, "again");
    EXPECT_EQ(placeFailure(partial, target, ExistingItem::Keep), EEXIST);
    EXPECT_EQ(read(target), content);
    EXPECT_EQ(QDir(other.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("big.bin")})
        << "the copy beside the target is gone again";
}

// The partial must be the caller's own regular file: a link fails with ELOOP, a directory with
// EISDIR, and a file owned by another uid with EACCES.
TEST_F(FinishedDownloadTest, OnlyTheUsersOwnRegularFileIsMoved) {
    write(path(QStringLiteral("real")), "someone's");
    ASSERT_EQ(::symlink(qPrintable(path(QStringLiteral("real"))),
                        qPrintable(path(QStringLiteral(".linked.download")))),
              0);
    EXPECT_EQ(placeFailure(path(QStringLiteral(".linked.download")), path(QStringLiteral("out1")),
                           ExistingItem::Keep),
              ELOOP);
    ASSERT_TRUE(QDir().mkdir(path(QStringLiteral(".folder.download"))));
    EXPECT_EQ(placeFailure(path(QStringLiteral(".folder.download")), path(QStringLiteral("out2")),
                           ExistingItem::Keep),
              EISDIR);
    // Handing a file to another uid needs root, so this case runs only as root.
    if (::geteuid() == 0) {
        write(path(QStringLiteral(".theirs.download")), "planted");
        ASSERT_EQ(::chown(qPrintable(path(QStringLiteral(".theirs.download"))), 54321, 54321), 0);
        EXPECT_EQ(placeFailure(path(QStringLiteral(".theirs.download")), path(QStringLiteral("out3")),
                               ExistingItem::Keep),
                  EACCES);
    }
    // No refused placement left anything at its target. out3 is checked even when the root case
    // was skipped, where it is simply absent.
    for (const char* name : {"out1", "out2", "out3"})
        EXPECT_FALSE(QFileInfo::exists(path(QString::fromLatin1(name)))) << name;
}

} // namespace
