#include "shell/app.h"

#include "shell/window_main.h"

App::App(int& argc, char** argv) : Application(argc, argv) {
    setApplicationName(QStringLiteral("TessavinBundle"));
    setApplicationDisplayName(QStringLiteral("TessavinBundle"));
}

App::~App() = default;

void App::Opening() {
    // A constructor error (a missing resources folder) reaches the unhandled-error handler and
    // leaves view unset.
    view = std::make_unique<windowMain>();
}
