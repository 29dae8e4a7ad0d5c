#pragma once

#include <memory>

#include <QString>

#include "bundle/application.h"
#include "main_window.h"

// The application object: creates the window once the event loop runs.
class App : public TessavinBundle::Application {
    Q_OBJECT
public:
    static constexpr auto Name = "__APP_NAME__";

    App(int& argc, char** argv);

    std::unique_ptr<MainWindow> window;
    // --dev: the folder the window runs the child from; empty for an ordinary run.
    QString DevelopmentFolder;

protected:
    void Opening() override;
};
