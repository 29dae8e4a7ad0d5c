#pragma once
// The application's light or dark appearance: the system's, followed live, unless the developer
// option --appearance=light|dark forces one. It sets the application's palette (every window,
// dialog and menu of the host follows it) and, through the web engine's start-up options and
// PageAppearance, the pages' prefers-color-scheme.

#include <memory>
#include <optional>

#include <QObject>
#include <QPalette>
#include <QStringList>

#include "platform/system_appearance.h"

namespace TessavinBundle {

class Appearance : public QObject {
    Q_OBJECT
public:
    // arguments: the application's command line. Call before the web engine starts (it reads
    // its start-up options once): the engine's own prefers-color-scheme is set here.
    explicit Appearance(const QStringList& arguments, QObject* parent = nullptr);
    ~Appearance() override;

    bool IsDark() const { return mDark; }
    // True when --appearance= decides, not the system.
    bool IsForced() const { return mForced; }
    // The scheme the web engine was started with; PageAppearance makes up the difference.
    bool EngineIsDark() const { return mEngineDark; }
    // The desktop's reduced motion and higher contrast, followed live, and what the web engine
    // was started with (the pages' prefers-reduced-motion and prefers-contrast).
    Platform::DisplayPreferences Preferences() const { return mPreferences; }
    Platform::DisplayPreferences EnginePreferences() const { return mEnginePreferences; }

    // "--appearance=light" or "=dark" on the command line; nullopt without one (an unknown value
    // is logged and ignored).
    static std::optional<Platform::ColorScheme> Forced(const QStringList& arguments);
    // The palette of the host's windows in dark appearance.
    static QPalette DarkPalette();
    // True when a palette's windows are dark (their background darker than their text).
    static bool IsDarkPalette(const QPalette& palette);

signals:
    // The appearance changed; the application's palette already has.
    void Changed(bool dark);
    // The desktop's reduced motion or higher contrast changed.
    void PreferencesChanged(TessavinBundle::Platform::DisplayPreferences preferences);

private:
    void set(bool dark);
    void applyPalette();
    // Adds the engine's colour-scheme option to QTWEBENGINE_CHROMIUM_FLAGS, unless the user set
    // one there, and returns the scheme the engine will start with.
    static bool startEngineWith(bool dark);
    // Adds the engine's reduced-motion and contrast options, unless the user set them there, and
    // returns what the engine will start with.
    static Platform::DisplayPreferences startEngineWith(Platform::DisplayPreferences preferences);

    std::unique_ptr<Platform::SystemAppearance> mSystem;
    bool mDark = false;
    bool mEngineDark = false;
    bool mForced = false;
    Platform::DisplayPreferences mPreferences;
    Platform::DisplayPreferences mEnginePreferences;
    // The platform's own light palette, as it was before any change.
    QPalette mLightPalette;
};

} // namespace TessavinBundle
