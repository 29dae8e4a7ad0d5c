#pragma once

#include <QPointer>

#include "bundle/view.h"
#include "core/json.h"

class QProgressDialog;

// The application's window: names the child and answers the page's own methods. What it does
// beyond that (updates, the question before closing) is set in CMakeLists.txt.
class MainWindow : public TessavinBundle::View {
public:
    // Names the user's data folder and is the secret shared with the child (application.json).
    static constexpr auto BundleIdentifier = "__BUNDLE_ID__";
    static constexpr auto ChildName = "__APP_SLUG__-child";

protected:
    void Opening() override;
    // Asks before the window closes with unsaved changes (APP_CLOSE_QUESTION in CMakeLists.txt).
    bool CancelClosing(bool appQuitting) override;
    bool CancelClosingWindow(QWidget& window, bool modified, bool appQuitting) override;
    void MessageReceived(const QString& name, const TessavinBundle::Json& parameters) override;
    // Links of the application's schemes and files it was started with: handed to the page as
    // the message "open" with {"items": [...]}.
    void OpenRequested(const QStringList& items) override;
    // Shows how far an update is while it downloads, before the page appears.
    void LoadStatusChanged() override;

private:
    QPointer<QProgressDialog> updateProgress;
};
