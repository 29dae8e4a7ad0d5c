#pragma once
// A bundle window on the demo child showing the demo's own page, as the tests of that page and
// of the desktop services open it.

#include <memory>

#include <QCoreApplication>
#include <QString>

#include "../bundle/view_test_support.h"

namespace TessavinBundle::Testing {

inline const QString DemoBundleIdentifier = QStringLiteral("com.tessavinbundle.demo");
inline const QString DemoChildName = QStringLiteral("tessavinbundleweb");
inline const QString DemoTitle = QStringLiteral("TessavinBundle Demo");

// The window, loading; more sets further fields of its project.
inline std::unique_ptr<RecordingView> OpenDemoWindow(RecordingView::Configure more = {}) {
    return std::make_unique<RecordingView>(
        QCoreApplication::applicationDirPath() + QStringLiteral("/resources"), [more](RecordingView& v) {
            v.Project().BundleID = DemoBundleIdentifier;
            v.Project().ExecutableName = DemoChildName;
            if (more)
                more(v);
        });
}

// Waits until the window shows the demo's page; false when it did not in time.
inline bool DemoPageShown(RecordingView& view) {
    return WaitFor([&] { return view.ReadyCount > 0 && view.windowTitle() == DemoTitle; }, 30000);
}

} // namespace TessavinBundle::Testing
