// Files made new for writing: what is already at the name, a link in particular, is never
// opened; the bytes and the bits are exactly what was asked.
#include <gtest/gtest.h>

#include <filesystem>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "core/errors.h"
#include "platform/new_file.h"

using namespace TessavinBundle;
namespace fs = std::filesystem;

namespace {

// Gives a marker instead of failing, so a missing file fails the comparison.
QByteArray contentOf(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Under umask 077 a mode passing through the umask could not end up as 0755, so the final 0755
// shows that SetMode ignores the umask.
TEST(NewFileTest, WritesAllBytesAndTakesTheModeWithoutTheUmask) {
    QTemporaryDir dir;
    const fs::path path = fs::path(dir.path().toStdString()) / "made";
    // The umask belongs to the whole process, so it is restored before the checks and does not
    // reach later tests.
    const mode_t saved = ::umask(077);
    {
        Platform::NewFile file(path);
        // Checked while the file is still open and before SetMode: a new file starts at 0600.
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        EXPECT_EQ(before.st_mode & 07777, 0600u) << "private until its mode is set";
        // With the 5-byte head this gives 5 + 3145728 + 17 = 3145750 bytes, the size expected
        // after the file is closed.
        const QByteArray big(3 * 1024 * 1024 + 17, 'x');
        file.Write("head:", 5);
        file.Write(big.constData(), big.size());
        file.SetMode(0755);
    }
    ::umask(saved);
    EXPECT_EQ(contentOf(path).size(), 5 + 3 * 1024 * 1024 + 17);
    EXPECT_TRUE(contentOf(path).startsWith("head:x"));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0755u);
}

// Any entry already at the name, even a link whose target is missing, fails with EEXIST and is not
// opened or followed. A missing parent fails with ENOENT, and every message starts with "cannot
// create: ".
TEST(NewFileTest, WhateverIsAtTheNameAlreadyIsLeftAlone) {
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    {
        QFile existing(QString::fromStdString((root / "existing").string()));
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("kept");
    }
    fs::create_symlink(root / "existing", root / "link");
    fs::create_symlink(root / "nowhere", root / "dangling");
    fs::create_directory(root / "folder");

    const struct {
        const char* name;
        int errorNumber;
    } cases[] = {{"existing", EEXIST},
                 {"link", EEXIST},
                 {"dangling", EEXIST},
                 {"folder", EEXIST},
                 {"missing/inside", ENOENT}};
    for (const auto& c : cases) {
        try {
            Platform::NewFile file(root / c.name);
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << c.name << " was opened";
        } catch (const IOError& error) {
            EXPECT_EQ(error.ErrorNumber(), c.errorNumber) << c.name << ": " << error.what();
            EXPECT_TRUE(QString::fromStdString(error.what()).startsWith(QStringLiteral("cannot create: ")))
                << error.what();
        }
    }
    EXPECT_EQ(contentOf(root / "existing"), "kept");
    // The dangling link was not followed, so its target was never created.
    EXPECT_FALSE(fs::exists(root / "nowhere")) << "the dangling link's target was created";
}

} // namespace
