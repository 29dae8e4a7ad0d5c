// Whether the web engine can start: decided before the first web-engine object is made, from
// the user, the environment and the command line, so that a refusal is shown instead of the
// engine ending the process.
#include <gtest/gtest.h>

#include <QWebEngineView>

#include "bundle/html_viewer.h"

using namespace TessavinBundle;

namespace {

TEST(EngineStart, RootNeedsTheSandboxSwitchedOffWhereTheEngineReadsIt) {
    struct Case {
        const char* Name;
        bool Root;
        bool Variable;
        std::optional<QString> Flags;
        QStringList Arguments;
        bool Refused;
    };
    const QString app = QStringLiteral("/usr/bin/my-app");
    const Case cases[] = {
        {"an ordinary user", false, false, std::nullopt, {app}, false},
        {"root, nothing switched off", true, false, std::nullopt, {app}, true},
        {"root with the variable", true, true, std::nullopt, {app}, false},
        {"root with the variable empty (it only needs to be set)", true, true, QString(), {app}, false},
        {"root with --no-sandbox in the flags",
         true,
         false,
         QStringLiteral("--disable-gpu  --no-sandbox"),
         {app},
         false},
        {"root with -no-sandbox=1 in the flags", true, false, QStringLiteral("-no-sandbox=1"), {app}, false},
        {"root with other flags only",
         true,
         false,
         QStringLiteral("--disable-gpu --no-sandboxes"),
         {app},
         true},
        {"root with --no-sandbox after --webEngineArgs",
         true,
         false,
         std::nullopt,
         {app, QStringLiteral("--dev"), QStringLiteral("--webEngineArgs"), QStringLiteral("--no-sandbox")},
         false},
        // The engine reads no switch of the command line before the marker,
        {"root with --no-sandbox as an application argument",
         true,
         false,
         std::nullopt,
         {app, QStringLiteral("--no-sandbox")},
         true},
        // nor any at all once the flags variable is set.
        {"root with --no-sandbox after the marker and flags set",
         true,
         false,
         QStringLiteral("--disable-gpu"),
         {app, QStringLiteral("--webEngineArgs"), QStringLiteral("--no-sandbox")},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EngineStartFacts facts;
        facts.SandboxRefusesUser = c.Root;
        facts.DisableSandboxSet = c.Variable;
        facts.ChromiumFlags = c.Flags;
        facts.Arguments = c.Arguments;
        const auto problem = EngineStartProblem(facts);
        EXPECT_EQ(bool(problem), c.Refused);
        if (problem) {
            // The message says what to do.
            EXPECT_TRUE(problem->contains(QStringLiteral("runs as root"))) << problem->toStdString();
            EXPECT_TRUE(problem->contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX=1")))
                << problem->toStdString();
        }
    }
}

TEST(EngineStart, TheCommandLinesEngineSwitchesBecomeTheFlagsVariable) {
    const QString app = QStringLiteral("/usr/bin/my-app");
    const std::pair<QStringList, QByteArray> cases[] = {
        {{app, QStringLiteral("--no-sandbox")}, ""},
        {{app, QStringLiteral("--dev"), QStringLiteral("--webEngineArgs"), QStringLiteral("--no-sandbox"),
          QStringLiteral("--remote-debugging-port=9222")},
         "--no-sandbox --remote-debugging-port=9222"},
        {{app, QStringLiteral("--webEngineArgs")}, ""},
        // The engine splits the variable at spaces: such a switch would arrive in pieces.
        {{app, QStringLiteral("--webEngineArgs"), QStringLiteral("--user-agent=a b"),
          QStringLiteral("-no-sandbox")},
         "-no-sandbox"},
    };
    for (const auto& [arguments, flags] : cases) {
        SCOPED_TRACE(arguments.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(EngineFlagsFromCommandLine(arguments), flags);
    }
}

} // namespace
