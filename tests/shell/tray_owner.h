#pragma once
// The demo's main window with its tray item reachable, showing the page at a test's address.

#include <utility>

#include <QString>

#include "shell/window_main.h"

class TrayOwner : public windowMain {
public:
    explicit TrayOwner(QString url) : mURL(std::move(url)) {}
    using TessavinBundle::View::Viewer;
    using windowMain::installTrayItem;
    using windowMain::trayItem;

protected:
    void Opening() override {
        windowMain::Opening();
        Project().ApplicationURL = mURL;
    }

private:
    QString mURL;
};
