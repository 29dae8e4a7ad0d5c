// Start at login: the Exec line of the XDG autostart entry, quoted as the desktop entry format
// asks (each case read back the way the format is read), the entry written whole and removed,
// a system's entry of the same name hidden by the user's own, and what cannot be written refused
// with nothing changed.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "core/errors.h"
#include "platform/desktop_entry.h"
#include "platform/start_at_login.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Platform;
using namespace TessavinBundle::Testing;

namespace {

// An Exec value read back as the format says: the string escapes first, then "%%", then the
// quoting (inside double quotes a backslash escapes ", `, $ and \).
QStringList readExec(const QString& value) {
    // First pass, the string escapes: \n, \t, \r and \s become newline, tab, carriage return and
    // space. Any other escaped character is kept without its backslash, so \\$ becomes \$ for the
    // quoting pass. A backslash at the very end is kept as it is.
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar next = value[++i];
            unescaped += next == QLatin1Char('n')   ? QStringLiteral("\n")
                         : next == QLatin1Char('t') ? QStringLiteral("\t")
                         : next == QLatin1Char('r') ? QStringLiteral("\r")
                         : next == QLatin1Char('s') ? QStringLiteral(" ")
                                                    : QString(next);
        } else {
            unescaped += value[i];
        }
    }
    // Runs after the escapes and before the quoting, so 100%% reads back as 100%.
    unescaped.replace(QStringLiteral("%%"), QStringLiteral("%"));
    QStringList words;
    QString word;
    // inWord tells an empty quoted word from the gap between words: an opening quote sets it, so
    // "" yields one empty argument. quoted is true between a pair of double quotes.
    bool inWord = false, quoted = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (quoted) {
            // Inside quotes a backslash escapes only ", `, $ and \; before any other character it
            // stays as written.
            if (c == QLatin1Char('\\') && i + 1 < unescaped.size() &&
                QStringLiteral("\"`$\\").contains(unescaped[i + 1]))
                word += unescaped[++i];
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                word += c;
        } else if (c == QLatin1Char(' ')) {
            // Only a space separates words. Repeated spaces give no empty words, because inWord is
            // false after the first one.
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else if (c == QLatin1Char('"')) {
            // A quote in the middle of a word continues that word: a"b c" reads as the single word
            // "ab c".
            quoted = inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    return words;
}

// Arguments holding nothing reserved stay bare, and the rest are double-quoted. Example: $HOME
// gets \$ from the quoting rule, then string escaping doubles the backslash, giving "\\$HOME". A
// percent sign is doubled even outside quotes, and an empty argument becomes "".
TEST(StartAtLogin, ExecQuotesWhatTheFormatReservesAndReadsBackToTheSameArguments) {
    const struct {
        QString program;
        QStringList arguments;
        QString exec;
    } cases[] = {
        {"/usr/bin/app", {}, R"(/usr/bin/app)"},
        {"/opt/My App/app", {"--tray"}, R"("/opt/My App/app" --tray)"},
        {"/usr/bin/app", {"--name=a b", ""}, R"(/usr/bin/app "--name=a b" "")"},
        {"/usr/bin/app", {"$HOME", "`x`", "a\"b"}, R"(/usr/bin/app "\\$HOME" "\\`x\\`" "a\\"b")"},
        {"/usr/bin/app", {"a\\b"}, R"(/usr/bin/app "a\\\\b")"},
        {"/usr/bin/app", {"100%", "50% off"}, R"(/usr/bin/app 100%% "50%% off")"},
        {"/usr/bin/app",
         {"it's", "~/x", "a;b|c&d", "x>y<z", "*?#()"},
         R"x(/usr/bin/app "it's" "~/x" "a;b|c&d" "x>y<z" "*?#()")x"},
        {"/usr/bin/app", {"two\nlines", "tab\there"}, R"(/usr/bin/app "two\nlines" "tab\there")"},
        {"/usr/bin/app", {"--appearance=dark", "ünïcödé"}, R"(/usr/bin/app --appearance=dark ünïcödé)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec.toStdString());
        const QString exec = DesktopExecValue(c.program, c.arguments);
        EXPECT_EQ(exec, c.exec);
        // Each case must match the expected text and must also read back as the program followed
        // by its arguments, unchanged.
        EXPECT_EQ(readExec(exec), QStringList{c.program} + c.arguments);
    }
    // A control character has no way into an entry.
    EXPECT_THROW(DesktopExecValue(QStringLiteral("/usr/bin/app"), {QStringLiteral("a\x01")}), BundleError);
}

TEST(StartAtLogin, TheEntryIsReadAsTheDesktopReadsIt) {
    const struct {
        const char* text;
        bool starts;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=app\n", true},
        {"[Desktop Entry]\nExec=app\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=app\nHidden = true\n", false},
        {"[Desktop Entry]\nExec=app\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=app\nX-GNOME-Autostart-enabled=true\nHidden=false\n", true},
        // Keys of another group, and comments, say nothing about the entry.
        {"[Desktop Entry]\nExec=app\n# Hidden=true\n[Desktop Action x]\nHidden=true\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Hidden=true still counts when spaces surround the "=". X-GNOME-Autostart-enabled=false
        // also turns the entry off. Comment lines and keys of other groups are ignored.
        EXPECT_EQ(AutostartEntryStarts(c.text), c.starts);
    }
    // Identifiers that would not be one plain file name in the autostart folder are refused:
    // empty, "." and "..", or containing a slash or a newline.
    for (const char* id : {"", ".", "..", "a/b", "../evil", "a\nb"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(AutostartFileName({QString::fromUtf8(id), {}, {}, {}}), BundleError);
    }
}

class StartAtLoginFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the old value and whether it was set at all, so TearDown can unset a variable that
        // was unset instead of leaving it empty. During the test, system entries are looked for
        // below the environment's etc/xdg.
        mSavedDirs = qgetenv("XDG_CONFIG_DIRS");
        mHadDirs = qEnvironmentVariableIsSet("XDG_CONFIG_DIRS");
        qputenv("XDG_CONFIG_DIRS", env.Path(QStringLiteral("etc/xdg")).toUtf8());
    }
    void TearDown() override {
        if (mHadDirs)
            qputenv("XDG_CONFIG_DIRS", mSavedDirs);
        else
            qunsetenv("XDG_CONFIG_DIRS");
    }

    QString userEntry() const {
        // The user's entry is the item's identifier plus ".desktop" in the autostart folder below
        // the environment's home/.config.
        return env.Root() + QStringLiteral("/home/.config/autostart/com.example.app.desktop");
    }

    TempEnvironment env;
    // The argument "--x=$1" checks the quoting in the file: it is written as "--x=\\$1".
    const LoginItem item{QStringLiteral("com.example.app"),
                         QStringLiteral("Example App"),
                         QStringLiteral("/opt/Example App/example"),
                         {QStringLiteral("--tray"), QStringLiteral("--x=$1")}};

private:
    QByteArray mSavedDirs;
    bool mHadDirs = false;
};

TEST_F(StartAtLoginFiles, TheEntryAppearsWithTheProgramAndGoes) {
    EXPECT_FALSE(StartsAtLogin(item));
    // StartAtLoginFile gives the user's path even while no entry exists.
    EXPECT_EQ(StartAtLoginFile(item), userEntry());

    SetStartAtLogin(item, true);
    ASSERT_TRUE(QFileInfo(userEntry()).isFile());
    const QByteArray text = ReadAll(userEntry());
    EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Example App\n"
                    "Exec=\"/opt/Example App/example\" --tray \"--x=\\\\$1\"\n"
                    "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(StartsAtLogin(item));
    // The desktop's own checker takes it.
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {userEntry()});
    // desktop-file-validate is only run where it can be started; on a system without it this check
    // is skipped.
    if (validate.waitForStarted(5000)) {
        ASSERT_TRUE(validate.waitForFinished(10000));
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();
    }
    // Written again whole, with nothing left beside it.
    SetStartAtLogin(item, true);
    // Writing again leaves the one entry alone in the folder, with no other file beside it.
    EXPECT_EQ(QDir(QFileInfo(userEntry()).path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("com.example.app.desktop")});

    SetStartAtLogin(item, false);
    EXPECT_FALSE(QFileInfo::exists(userEntry()));
    EXPECT_FALSE(StartsAtLogin(item));
    // Off when it is off already is no failure.
    SetStartAtLogin(item, false);
}

// A user entry marked X-GNOME-Autostart-enabled=false counts as off. Turning on writes it afresh
// with the item's own Exec line.
TEST_F(StartAtLoginFiles, AnEntryTheUserSwitchedOffIsOffAndIsWrittenAnewToStart) {
    env.WriteFile(QStringLiteral("home/.config/autostart/com.example.app.desktop"),
                  "[Desktop Entry]\nType=Application\nExec=old\nX-GNOME-Autostart-enabled=false\n");
    EXPECT_FALSE(StartsAtLogin(item));
    SetStartAtLogin(item, true);
    EXPECT_TRUE(StartsAtLogin(item));
    EXPECT_TRUE(ReadAll(userEntry()).contains("Exec=\"/opt/Example App/example\""));
}

// A system entry of the same name starts the item. Turning off writes a user entry with
// Hidden=true over it, and turning on again writes a user entry without Hidden.
TEST_F(StartAtLoginFiles, ASystemEntryIsHiddenByTheUsersOwnWhenSwitchedOff) {
    env.WriteFile(QStringLiteral("etc/xdg/autostart/com.example.app.desktop"),
                  "[Desktop Entry]\nType=Application\nExec=/usr/bin/example\n");
    EXPECT_TRUE(StartsAtLogin(item));
    SetStartAtLogin(item, false);
    EXPECT_FALSE(StartsAtLogin(item));
    EXPECT_TRUE(ReadAll(userEntry()).contains("\nHidden=true\n"));
    SetStartAtLogin(item, true);
    EXPECT_TRUE(StartsAtLogin(item));
    EXPECT_FALSE(ReadAll(userEntry()).contains("Hidden"));
}

TEST_F(StartAtLoginFiles, WhatCannotBeWrittenIsRefusedAndChangesNothing) {
    // The autostart folder's place is taken by a file.
    env.WriteFile(QStringLiteral("home/.config/autostart"), "not a folder");
    try {
        SetStartAtLogin(item, true);
        FAIL() << "written where no folder can be";
    } catch (const IOError& error) {
        EXPECT_EQ(error.ErrorNumber(), EEXIST);
    }
    EXPECT_EQ(ReadAll(env.Root() + QStringLiteral("/home/.config/autostart")), "not a folder");
    QFile::remove(env.Root() + QStringLiteral("/home/.config/autostart"));

    LoginItem control = item;
    // An argument with a control character is refused before anything is written, so no entry
    // appears.
    control.Arguments << QStringLiteral("bell\a");
    EXPECT_THROW(SetStartAtLogin(control, true), BundleError);
    EXPECT_FALSE(QFileInfo::exists(userEntry()));
}

} // namespace
