#include "app.h"

#include "platform/signals.h"

App::App(int& argc, char** argv) : Application(argc, argv) {
    setApplicationName(QString::fromLatin1(Name));
    setApplicationDisplayName(QString::fromLatin1(Name));
    // Asked to end by the session or a terminal: close through the window's closing steps,
    // which also stop the child (and ask nothing: the application is quitting).
    TessavinBundle::Platform::OnTerminationRequest(this, [this] { QuitWith(0); });
}

void App::Opening() {
    window = std::make_unique<MainWindow>();
    window->SetDevelopmentFolder(DevelopmentFolder);
}
