// The web engine's start leaves C's environment array where it is: the loader thread reads the
// environment (SQLite, the child's start) while the engine starts on the user-interface thread,
// and an array that moved under it was a crash at start. This suite is its own process, so the
// page below is the first web-engine object and its creation starts the engine.
#include <gtest/gtest.h>

#include <QWebEnginePage>

#include <unistd.h>

namespace {

TEST(EngineEnvironment, TheEngineStartsWithoutMovingTheEnvironment) {
    char** const before = environ;
    const QWebEnginePage page;
    EXPECT_EQ(environ, before) << "the engine added a variable to the environment as it started";
    EXPECT_EQ(qgetenv("force_s3tc_enable"), QByteArray("true"));
}

} // namespace
