#include "app.h"

int main(int argc, char** argv) {
    App app(argc, argv);
    // One running instance per user: a second start brings the first one's windows forward.
    if (!app.EnsureSingleInstance(QString::fromLatin1(MainWindow::BundleIdentifier)))
        return 0;
    return app.exec();
}
