#pragma once

#include "bundle/view.h"
#include "core/json.h"

// The application's window: names the child and answers the page's own methods.
class MainWindow : public TessavinBundle::View {
public:
    // Names the user's data folder and is the secret shared with the child (application.json).
    static constexpr auto BundleIdentifier = "__BUNDLE_ID__";
    static constexpr auto ChildName = "__APP_SLUG__-child";

protected:
    void Opening() override;
    void MessageReceived(const QString& name, const TessavinBundle::Json& parameters) override;
};
