#pragma once
// Whether assistive technology (a screen reader, a magnifier, an on-screen keyboard) is active on
// the desktop, followed as it changes. One .cpp per OS: on Linux the accessibility bus's status
// (org.a11y.Status IsEnabled / ScreenReaderEnabled on the session bus, what toolkits read); on
// macOS the system's own activation of the application's accessibility, as Qt reports it.

#include <memory>

#include <QObject>

namespace TessavinBundle::Platform {

class AssistiveTechnology : public QObject {
    Q_OBJECT
public:
    // Reads the state at once (the accessibility bus gets a short time to answer; one that is not
    // running is not started for it) and follows it.
    explicit AssistiveTechnology(QObject* parent = nullptr);
    ~AssistiveTechnology() override;

    bool IsActive() const { return mActive; }

signals:
    void Changed(bool active);

private:
    // Called by the OS's watcher with each answer; raises Changed when it differs.
    void update(bool active);
    // Logs the state the constructor found.
    void reportFirstState() const;

    struct Watcher;
    std::unique_ptr<Watcher> mWatcher;
    bool mActive = false;
};

} // namespace TessavinBundle::Platform
