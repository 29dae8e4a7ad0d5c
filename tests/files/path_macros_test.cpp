// Path texts with macros resolved against a temporary home, the way the page names files.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "files/path_macros.h"
#include "files_test_support.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using Testing::ScopedVariable;

namespace {

// A temporary home with every folder this platform can name, and a window with all its own.
class PathMacrosTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so env already exists when its root names TMPDIR;
    // each ScopedVariable puts the old value back when the fixture goes, before env itself is
    // destroyed. Setting the variables here, ahead of the body, means the first Define already
    // reads them.
    PathMacrosTest()
        : mTemporary("TMPDIR", (env.Root() + "/tmp").toUtf8()),
          mDataDirs("XDG_DATA_DIRS", QByteArray("relative/share:/opt/tb/share:/usr/share")),
          mConfigDirs("XDG_CONFIG_DIRS", QByteArray("/opt/tb/xdg/:/etc/xdg")) {
        // The system's temporary folder counts only when it exists.
        QDir().mkpath(env.Root() + "/tmp");
        // The trailing slash here is not part of the {resources} entry the first test expects.
        window.Resources = env.Root() + "/app/resources/";
        window.Data = env.DataHome() + "/com.example.bundle";
        // ChildExecutable lies under Data, so {appchild} is expected to be its folder, Data +
        // "/application".
        window.ChildExecutable = window.Data + "/application/child-server";
        // Define takes its values from the environment at this moment; later changes reach the
        // table only through another Define.
        macros.Define(window);
    }

    QString home() const { return env.Root() + "/home"; }
    // Gives nullopt when no segment is left after dropping ".", ".." and empty ones, and throws
    // UndefinedPathMacro when a used macro has a null folder.
    std::optional<QString> resolve(const QString& text) { return ResolveLocalPath(text, macros); }

    Testing::TempEnvironment env;
    ScopedVariable mTemporary;
    ScopedVariable mDataDirs;
    ScopedVariable mConfigDirs;
    WindowFolders window;
    PathMacros macros;
};

} // namespace

TEST_F(PathMacrosTest, EveryMacroNamesItsFolderInTableOrder) {
    const QString undefined; // a null text: the platform has no such folder
    // With XDG_DATA_DIRS as set in the fixture, "relative/share" is passed over and
    // "/opt/tb/share" is expected; the trailing slash of "/opt/tb/xdg/" is expected to be gone.
    const std::vector<std::pair<QString, QString>> expected{
        {"{appdata}", env.DataHome()},
        {"{desktop}", home() + "/Desktop"},
        {"{documents}", home() + "/Documents"},
        {"{home}", home()},
        {"{library}", undefined},
        {"{preferences}", home() + "/.config"},
        {"{fonts}", home() + "/.local/share/fonts"},
        {"{resources}", env.Root() + "/app/resources"},
        {"{temporary}", env.Root() + "/tmp"},
        {"{app}", QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath()},
        {"{appuser}", env.DataHome() + "/com.example.bundle"},
        {"{appchild}", env.DataHome() + "/com.example.bundle/application"},
        {"{sharedappdata}", "/opt/tb/share"},
        {"{shareddesktop}", undefined},
        {"{shareddocuments}", undefined},
        {"{sharedpreferences}", "/opt/tb/xdg"},
    };
    ASSERT_EQ(macros.Entries().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(macros.Entries()[i].first, expected[i].first) << i;
        EXPECT_EQ(PathMacros::Names()[i], expected[i].first) << i;
        const auto found = macros.Lookup(expected[i].first);
        ASSERT_TRUE(found.has_value()) << expected[i].first.toStdString();
        // QString equality holds between a null and an empty text, so this line alone tells "no
        // folder" apart from an empty one.
        EXPECT_EQ(found->isNull(), expected[i].second.isNull()) << expected[i].first.toStdString();
        EXPECT_EQ(*found, expected[i].second) << expected[i].first.toStdString();
    }
    // Only the braced name is a key, so a bare "desktop" finds nothing.
    EXPECT_FALSE(macros.Lookup("{nothing}").has_value());
    EXPECT_FALSE(macros.Lookup("desktop").has_value());
}

TEST_F(PathMacrosTest, SharedFoldersFallBackToTheXdgDefaults) {
    // An unset list and an empty one are both expected to give the first entry of the XDG default
    // lists; these variables are restored at the end of the test, before the fixture's own.
    ScopedVariable dataDirs("XDG_DATA_DIRS", std::nullopt);
    ScopedVariable configDirs("XDG_CONFIG_DIRS", QByteArray(""));
    // Needed because the table still holds what the fixture's Define read.
    macros.Define(window);
    EXPECT_EQ(macros.Lookup("{sharedappdata}"), QString("/usr/local/share"));
    EXPECT_EQ(macros.Lookup("{sharedpreferences}"), QString("/etc/xdg"));
}

TEST_F(PathMacrosTest, EveryDefineReadsTheSystemAgain) {
    // The user's own desktop folder name, as xdg-user-dirs writes it.
    env.WriteFile("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    // The "$HOME" in the file is expected to come out as home(), giving home()/Schreibtisch.
    macros.Define(window);
    EXPECT_EQ(resolve("{desktop}/a"), home() + "/Schreibtisch/a");

    ScopedVariable otherHome("HOME", (env.Root() + "/elsewhere").toUtf8());
    // HOME has changed, yet the old table still answers home().
    EXPECT_EQ(resolve("{home}"), home()) << "the table changes only when it is defined again";
    macros.Define(window);
    EXPECT_EQ(resolve("{home}"), env.Root() + "/elsewhere");
}

TEST_F(PathMacrosTest, PathTextsResolveSegmentBySegment) {
    const QString cwd = QDir::currentPath();
    const QString desktop = home() + "/Desktop";
    // For example, "{home}/./Music/../Documents": "." is dropped, ".." is dropped without going
    // up, leaving home()/Music/Documents.
    const struct {
        QString text;
        std::optional<QString> expected;
    } cases[] = {
        {"{desktop}", desktop},
        {"{desktop}/a/b.txt", desktop + "/a/b.txt"},
        // Absolute texts are taken as they stand: no macro, no "." or "..".
        {"/tmp/x", "/tmp/x"},
        {"/{home}", "/{home}"},
        {"/tmp/./a/../b", "/tmp/./a/../b"},
        // "." and ".." are dropped, never followed.
        {"{home}/./Music/../Documents", home() + "/Music/Documents"},
        {"{documents}/../x", home() + "/Documents/x"},
        {"../..", std::nullopt},
        {".", std::nullopt},
        {"./../.", std::nullopt},
        {"", std::nullopt},
        // Empty segments are skipped like ".".
        {"{home}//a/", home() + "/a"},
        {"./{home}", home()},
        // No macro: the first segment is a native path of its own.
        {"notes/today.txt", cwd + "/notes/today.txt"},
        // A macro later in the text brings its whole path as the child's name.
        {"x/{desktop}", cwd + "/x" + desktop},
        {"{documents}/{desktop}/a", home() + "/Documents" + desktop + "/a"},
        // A macro counts only as a whole segment.
        {"{desktop}x/y", cwd + "/{desktop}x/y"},
        {"a/x{home}", cwd + "/a/x{home}"},
        {"{nomacro}/a", cwd + "/{nomacro}/a"},
        // Names match without regard to case.
        {"{Desktop}/a", desktop + "/a"},
        {"{HOME}", home()},
        {"{AppUser}/data.db", env.DataHome() + "/com.example.bundle/data.db"},
        {"{appchild}/child-server", env.DataHome() + "/com.example.bundle/application/child-server"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve(c.text), c.expected) << c.text.toStdString();
}

TEST_F(PathMacrosTest, AnUndefinedMacroFailsOnlyThePathsThatUseIt) {
    // With Data and ChildExecutable cleared, both names stay in the table (Lookup still has a
    // value) but their folders are null.
    window.Data.clear();
    window.ChildExecutable.clear();
    macros.Define(window);
    EXPECT_TRUE(macros.Lookup("{appuser}")->isNull());
    EXPECT_TRUE(macros.Lookup("{appchild}")->isNull());

    // Paths that do not use a null macro still resolve, and "/{appuser}" is absolute, so its macro
    // is never looked at.
    EXPECT_EQ(resolve("{desktop}"), home() + "/Desktop");
    EXPECT_EQ(resolve("/tmp"), QString("/tmp"));
    EXPECT_EQ(resolve("/{appuser}"), QString("/{appuser}"));

    const struct {
        QString text;
        QString macro;
    } failing[] = {
        {"{appuser}/data.db", "{appuser}"},       {"{appchild}", "{appchild}"},
        {"{APPCHILD}/x", "{APPCHILD}"},           {"{library}/Fonts", "{library}"},
        {"x/{shareddesktop}", "{shareddesktop}"}, {"{home}/./{shareddocuments}", "{shareddocuments}"},
    };
    // The error names the macro as the text wrote it, case included, as "{APPCHILD}" shows, and
    // what() carries that name.
    for (const auto& c : failing) {
        try {
            // Any return, even nullopt, counts as a failure; only the throw passes.
            resolve(c.text);
            ADD_FAILURE() << "resolved " << c.text.toStdString();
        } catch (const UndefinedPathMacro& error) {
            EXPECT_EQ(error.Macro(), c.macro) << c.text.toStdString();
            EXPECT_TRUE(QString::fromUtf8(error.what()).contains(c.macro)) << error.what();
        }
    }
}
