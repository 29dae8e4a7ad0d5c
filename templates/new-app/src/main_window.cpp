#include "main_window.h"

void MainWindow::Opening() {
    Project().BundleID = QString::fromLatin1(BundleIdentifier);
    Project().ExecutableName = QString::fromLatin1(ChildName);
    Project().RememberSize = true;
    resize(900, 640);
}

// Methods of the page that are not the bundle's own arrive here; the answer goes back to the
// page through the child, as a message of the same name.
void MainWindow::MessageReceived(const QString& name, const TessavinBundle::Json& parameters) {
    if (name == QLatin1String("greet")) {
        std::string who = "stranger";
        if (parameters.is_object() && parameters.contains("name") && parameters["name"].is_string())
            who = parameters["name"].get<std::string>();
        SendMessage(name, TessavinBundle::Json{{"greeting", "Hello, " + who + ", from the window"}});
    }
}
