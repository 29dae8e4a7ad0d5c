#include "platform/system_appearance.h"

#include <CoreFoundation/CoreFoundation.h>

#include "core/log.h"

namespace TessavinBundle::Platform {

namespace {
// The system's interface style: "Dark" in AppleInterfaceStyle when the user chose dark (and
// while "Auto" has made it dark); absent in light.
ColorScheme systemScheme() {
    CFPropertyListRef style =
        CFPreferencesCopyAppValue(CFSTR("AppleInterfaceStyle"), kCFPreferencesAnyApplication);
    ColorScheme scheme = ColorScheme::Light;
    if (style) {
        if (CFGetTypeID(style) == CFStringGetTypeID() &&
            CFStringCompare(static_cast<CFStringRef>(style), CFSTR("Dark"), kCFCompareCaseInsensitive) ==
                kCFCompareEqualTo)
            scheme = ColorScheme::Dark;
        CFRelease(style);
    }
    return scheme;
}

// System Settings > Accessibility > Display: "Reduce motion" and "Increase contrast".
DisplayPreferences systemPreferences() {
    const auto on = [](CFStringRef key) {
        Boolean valid = false;
        const bool value = CFPreferencesGetAppBooleanValue(key, CFSTR("com.apple.universalaccess"), &valid);
        return valid && value;
    };
    CFPreferencesAppSynchronize(CFSTR("com.apple.universalaccess"));
    return {on(CFSTR("reduceMotion")), on(CFSTR("increaseContrast"))};
}
} // namespace

// The system posts AppleInterfaceThemeChangedNotification to every application when the style
// changes; it arrives on the main run loop, which Qt's event loop runs.
struct SystemAppearance::Watcher {
    explicit Watcher(SystemAppearance& owner) : mOwner(owner) {
        CFNotificationCenterAddObserver(CFNotificationCenterGetDistributedCenter(), this, &Watcher::changed,
                                        CFSTR("AppleInterfaceThemeChangedNotification"), nullptr,
                                        CFNotificationSuspensionBehaviorDeliverImmediately);
        // Posted when the accessibility display settings change.
        CFNotificationCenterAddObserver(CFNotificationCenterGetDistributedCenter(), this, &Watcher::changed,
                                        CFSTR("com.apple.universalaccess.prefsChanged"), nullptr,
                                        CFNotificationSuspensionBehaviorDeliverImmediately);
    }
    ~Watcher() { CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetDistributedCenter(), this); }

    static void changed(CFNotificationCenterRef, void* observer, CFNotificationName, const void*,
                        CFDictionaryRef) {
        auto* watcher = static_cast<Watcher*>(observer);
        // The preference is written just before the notice; read it afresh.
        CFPreferencesAppSynchronize(kCFPreferencesAnyApplication);
        watcher->mOwner.update(systemScheme(), "system");
        watcher->mOwner.updatePreferences(systemPreferences());
    }

    SystemAppearance& mOwner;
};

SystemAppearance::SystemAppearance(QObject* parent)
    : QObject(parent), mWatcher(std::make_unique<Watcher>(*this)) {
    update(systemScheme(), "system");
    updatePreferences(systemPreferences());
    qCInfo(logBundle).noquote() << "System appearance:" << (mCurrent == ColorScheme::Dark ? "dark" : "light");
}

SystemAppearance::~SystemAppearance() = default;

void SystemAppearance::update(ColorScheme scheme, const char* source) {
    mSource = source;
    if (scheme == mCurrent)
        return;
    mCurrent = scheme;
    emit Changed(scheme);
}

void SystemAppearance::updatePreferences(DisplayPreferences preferences) {
    if (preferences == mPreferences)
        return;
    mPreferences = preferences;
    emit PreferencesChanged(preferences);
}

} // namespace TessavinBundle::Platform
