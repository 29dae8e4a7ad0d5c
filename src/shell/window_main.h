#pragma once

#include "bundle/view.h"

// The demo's main window.
class windowMain : public TessavinBundle::View {
    Q_OBJECT
public:
    windowMain();

    // The demo's bundle identifier; the demo child knows it too.
    static constexpr auto BundleIdentifier = "com.tessavinbundle.demo";
    // Where the demo's version manifest would be published.
    static constexpr auto UpdateAddress = "https://updates.tessavinbundle.example/bundle/version.json";

protected:
    void Opening() override;
};
