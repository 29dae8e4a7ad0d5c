/*
 * Runs the gtest suite inside a TestApplication and records every error message the application
 * would show.
 */
#include "support/test_application.h"

#include <gtest/gtest.h>

#include "support/temp_environment.h"

namespace TessavinBundle::Testing {

TestApplication* TestApplication::Instance() {
    return qobject_cast<TestApplication*>(QCoreApplication::instance());
}

void TestApplication::ShowErrorMessage(const QString& message) {
    ShownErrors.append(message);
    // With AnswerErrorsInTest set, the message is only recorded, so no dialog blocks the test.
    if (!AnswerErrorsInTest)
        Application::ShowErrorMessage(message);
}

int RunGuiTests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Called before the application exists, while the process still has a single thread.
    TempEnvironment::Reserve();
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace TessavinBundle::Testing
