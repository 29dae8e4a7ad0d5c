#include "shell/app.h"

#include "platform/signals.h"
#include "shell/window_main.h"

App::App(int& argc, char** argv) : Application(argc, argv) {
    setApplicationName(QStringLiteral("TessavinBundle"));
    setApplicationDisplayName(QStringLiteral("TessavinBundle"));
    // Asked to end by the session or a terminal: close through the windows' closing steps.
    TessavinBundle::Platform::OnTerminationRequest(this, [this] { QuitWith(0); });
}

App::~App() = default;

void App::Opening() {
    // A constructor error (a missing resources folder) reaches the unhandled-error handler and
    // leaves view unset.
    view = std::make_unique<windowMain>();
    view->SetDevelopmentFolder(DevelopmentFolder);
}
