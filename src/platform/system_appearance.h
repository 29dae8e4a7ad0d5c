#pragma once
// The system's light or dark appearance, followed as it changes. One .cpp per OS: on Linux the
// desktop's settings portal (org.freedesktop.appearance color-scheme over D-Bus), with the GTK
// theme where no portal answers; on macOS the system's interface style. The desktop's reduced
// motion and higher contrast come the same way.

#include <memory>

#include <QObject>

namespace TessavinBundle::Platform {

enum class ColorScheme { Light, Dark };

// The desktop's display preferences a page sees as prefers-reduced-motion and prefers-contrast.
struct DisplayPreferences {
    bool ReducedMotion = false;
    bool MoreContrast = false;
    bool operator==(const DisplayPreferences&) const = default;
};

class SystemAppearance : public QObject {
    Q_OBJECT
public:
    // Reads the appearance at once (a portal gets a short time to answer) and follows it.
    explicit SystemAppearance(QObject* parent = nullptr);
    ~SystemAppearance() override;

    ColorScheme Current() const { return mCurrent; }
    // Where the answer came from, for the log: "portal", "gtk", "system" or "none".
    const char* Source() const { return mSource; }
    // Linux: the portal's contrast and reduced-motion (GNOME's high-contrast and
    // enable-animations through it), else GTK's settings; macOS: the accessibility settings.
    DisplayPreferences Preferences() const { return mPreferences; }

signals:
    void Changed(TessavinBundle::Platform::ColorScheme scheme);
    void PreferencesChanged(TessavinBundle::Platform::DisplayPreferences preferences);

private:
    // Called by the OS's watcher with each answer; raises Changed when it differs.
    void update(ColorScheme scheme, const char* source);
    void updatePreferences(DisplayPreferences preferences);

    struct Watcher;
    std::unique_ptr<Watcher> mWatcher;
    ColorScheme mCurrent = ColorScheme::Light;
    const char* mSource = "none";
    DisplayPreferences mPreferences;
};

} // namespace TessavinBundle::Platform
