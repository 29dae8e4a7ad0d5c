#pragma once

#include <memory>

#include "bundle/application.h"
#include "bundle/view.h"

// The demo's application object: creates the main window once the event loop runs and
// shows every error that nothing else caught.
class App : public TessavinBundle::Application {
    Q_OBJECT
public:
    App(int& argc, char** argv);
    ~App() override;

    // The main bundle window, held for the life of the process; null when its construction failed.
    std::unique_ptr<TessavinBundle::View> view;
    // --dev: the child's folder the window runs it from (DevelopmentMode); empty otherwise.
    QString DevelopmentFolder;

protected:
    void Opening() override;
};
