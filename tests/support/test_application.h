#pragma once
// The application object of the GUI tests: a real bundle Application whose error box is
// answered by the test instead of a person.

#include <QStringList>

#include "bundle/application.h"

namespace TessavinBundle::Testing {

class TestApplication : public Application {
    Q_OBJECT
public:
    TestApplication(int& argc, char** argv) : Application(argc, argv) {}

    // Messages the unhandled-error handler would have shown, in order.
    QStringList ShownErrors;
    // When false, ShowErrorMessage shows the real QMessageBox.
    bool AnswerErrorsInTest = true;

    static TestApplication* Instance();

protected:
    void ShowErrorMessage(const QString& message) override;
};

// gtest main for GUI test binaries: builds the TestApplication, runs every test.
int RunGuiTests(int argc, char** argv);

} // namespace TessavinBundle::Testing
