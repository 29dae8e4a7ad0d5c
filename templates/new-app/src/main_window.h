#pragma once

#include "bundle/view.h"
#include "core/json.h"

// The application's window: names the child and answers the page's own methods.
class MainWindow : public TessavinBundle::View {
public:
    // Names the user's data folder and is the secret shared with the child (application.json).
    static constexpr auto BundleIdentifier = "__BUNDLE_ID__";
    static constexpr auto ChildName = "__APP_SLUG__-child";
    // Address of your version manifest, e.g. "https://updates.example.org/__APP_SLUG__/version.json";
    // empty: the application never looks for updates. See "Publish a release" in README.md.
    static constexpr auto UpdateAddress = "";
    // The public half of this project's signing key, made by scripts/new-app (the secret half is
    // __KEY_FILE__). Every update must be signed with that key.
    static constexpr auto UpdatePublicKey = "__UPDATE_PUBLIC_KEY__";

protected:
    void Opening() override;
    void MessageReceived(const QString& name, const TessavinBundle::Json& parameters) override;
    // Links of the application's schemes and files it was started with: handed to the page as
    // the message "open" with {"items": [...]}.
    void OpenRequested(const QStringList& items) override;
};
