// The macOS command lines, checked as text and by letting a real /bin/sh read them back.
#include <gtest/gtest.h>

#include <QProcess>

#include "core/shell_quote.h"
#include "platform/child_process.h"

using namespace TessavinBundle::Platform;
using TessavinBundle::AppendShellQuoted;
using TessavinBundle::ShellQuote;

namespace {

// What /bin/sh makes of a command's words: each word it sees, NUL-terminated.
QStringList wordsAsTheShellReadsThem(const QString& text) {
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("printf '%s\\0' ") + text});
    shell.waitForFinished(5000);
    QString out = QString::fromUtf8(shell.readAllStandardOutput());
    out.chop(1);
    return out.split(QChar(0));
}

TEST(ShellCommands, EveryPathIsReadBackAsExactlyOneWord) {
    const QStringList paths{
        QStringLiteral("/Applications/Demo.app/Contents/Resources/tessavinbundleweb"),
        QStringLiteral("/Users/ann/Library/Application Support/com.x/application/web app"),
        QStringLiteral("/tmp/it's \"quoted\"/a'b"),
        QStringLiteral("/tmp/$(touch /tmp/pwned)/`id`/x;y|z&w"),
        QStringLiteral("/tmp/star*/question?/[bracket]/~tilde/#hash/back\\slash"),
        QStringLiteral("/tmp/tab\there/new\nline"),
        QStringLiteral("/tmp/ünïcødé/日本語/emoji😀 x"),
    };
    for (const QString& path : paths) {
        EXPECT_EQ(wordsAsTheShellReadsThem(ShellQuote(path)), QStringList{path}) << path.toStdString();
        // The UTF-8 form, which listings use, must give the very same bytes.
        std::string quoted = "prefix";
        AppendShellQuoted(quoted, path.toStdString());
        EXPECT_EQ(quoted, "prefix" + ShellQuote(path).toStdString()) << path.toStdString();
    }
}

TEST(ShellCommands, OpenAndKillCommandTexts) {
    const QString plain = QStringLiteral("/Users/ann/Library/Application Support/x/application/web");
    EXPECT_EQ(Shell::OpenCommand(plain, {QStringLiteral("--port=4001")}),
              QStringLiteral("open -n -j -a /Users/ann/Library/Application\\ Support/x/application/web "
                             "--args --port=4001"));
    // Secure mode: the command ends with the two port words.
    EXPECT_EQ(Shell::OpenCommand(QStringLiteral("/a/b"),
                                 {QStringLiteral("--port=4001"), QStringLiteral("--secureport=4002")}),
              QStringLiteral("open -n -j -a /a/b --args --port=4001 --secureport=4002"));
    EXPECT_EQ(Shell::KillCommand(QStringLiteral("/tmp/it's here/web")),
              QStringLiteral("kill $(lsof -t /tmp/it\\'s\\ here/web)"));
    // The path inside the open command is one word to the shell, whatever it contains.
    const QString tricky = QStringLiteral("/tmp/a b/'c'/$(d)");
    const QString command = Shell::OpenCommand(tricky, {QStringLiteral("--port=1")});
    const QString quoted = command.mid(QStringLiteral("open -n -j -a ").size());
    EXPECT_EQ(wordsAsTheShellReadsThem(quoted),
              (QStringList{tricky, QStringLiteral("--args"), QStringLiteral("--port=1")}));
}

} // namespace
