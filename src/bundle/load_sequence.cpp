#include "bundle/load_sequence.h"

#include <QDir>

#include "bundle/app_config.h"
#include "bundle/project.h"
#include "core/errors.h"
#include "core/log.h"
#include "settings/settings_store.h"
#include "update/update_steps.h"

namespace TessavinBundle {

namespace {
using namespace LoadState;

// The name the child's version floor is kept under in the settings database.
const QString ChildVersionFloor = QStringLiteral("child");

// A download's progress, reported with the update state.
std::function<void(double)> progressOf(const LoadSequence::Hooks& hooks) {
    return [&hooks](double percent) {
        if (hooks.Post)
            hooks.Post(UpdatingApplication, percent);
    };
}
} // namespace

LoadSequence::LoadSequence(const Project& project, QString applicationDataFolder, SettingsStore& settings,
                           ChildLauncher& launcher, QString userAgent)
    : mProject(project), mApplicationDataFolder(std::move(applicationDataFolder)), mSettings(settings),
      mLauncher(launcher), mUserAgent(std::move(userAgent)) {}

std::optional<LoadResult> LoadSequence::Run(const Hooks& hooks) {
    // Asked after every record: a closing window calls off whatever has not started yet.
    const auto stopping = [&] { return hooks.Stop && hooks.Stop(); };
    const auto post = [&](qint64 state) {
        if (hooks.Post)
            hooks.Post(state, std::nullopt);
        return !stopping();
    };
    // The host's step and the child's read one answer of the update server.
    mManifest = std::make_shared<ManifestOnce>();
    try {
        databaseConnect();
        // State 0 first says the settings are open; a remote window ends right after it.
        if (!post(LoadingVersionData))
            return std::nullopt;
        if (!mProject.ApplicationURL.isEmpty()) {
            mResult.URL = mProject.ApplicationURL;
            mResult.Remote = true;
            return mResult;
        }
        // Reported once more for a local child, as its configuration is read next: a subclass
        // that counts the records sees the same two as every host before.
        if (!post(LoadingVersionData))
            return std::nullopt;
        // An install that a killed host left halfway is put right before anything reads the child.
        RecoverInterruptedUpdate(applicationFolder());
        applicationLoadConfig();
        if (!post(UpdatingApplication) || selfUpdateIfNeeded(hooks) || stopping())
            return std::nullopt;
        applicationUpdateIfNeeded(hooks);
        if (stopping() || !post(CopyingApplication))
            return std::nullopt;
        applicationCopyIfNeeded(hooks);
        if (!post(LaunchingApplication))
            return std::nullopt;
        applicationLaunch(hooks);
        return mResult;
    } catch (...) {
        // A step that gave up because the window is closing (a copy, a launch) ends the sequence
        // like the checks between steps do.
        if (stopping())
            return std::nullopt;
        throw;
    }
}

void LoadSequence::databaseConnect() {
    if (!mSettings.Connect(mApplicationDataFolder, mProject.BundleID))
        throw BundleError(QStringLiteral("Unable to locate user path."));
    mResult.DataPath = mSettings.DataPath();
}

QString LoadSequence::applicationFolder() const {
    if (mResult.DataPath.isEmpty())
        throw BundleError(QStringLiteral("Unable to locate user path."));
    return QDir(mResult.DataPath).filePath(QStringLiteral("application"));
}

void LoadSequence::applicationLoadConfig() {
    LoadApplicationConfig(applicationFolder(), mResult.AppConfig);
}

UpdateContext LoadSequence::updateContext() const {
    UpdateContext context;
    context.ManifestURL = mProject.UpdateURL;
    context.Manifest = mManifest;
    context.PublicKey = mProject.UpdatePublicKey;
    context.BundleID = mProject.BundleID;
    context.AllowLegacyStatements = mProject.AllowLegacyReleaseStatements;
    context.ApplicationFolder = applicationFolder();
    context.InstalledVersion = InstalledVersion(mResult.AppConfig);
    context.HostBuildNumber = mProject.BuildNumber;
    context.UserAgent = mUserAgent;
    context.AllowUnsignedHttp = mProject.AllowUnsignedHttpUpdates;
    context.HostUpdateTypes = mProject.HostUpdateTypes;
    context.UnsignedLimit = mProject.UnsignedUpdateLimit;
    return context;
}

bool LoadSequence::selfUpdateIfNeeded(const Hooks& hooks) {
    if (!hooks.HostUpdateReady)
        return false;
    const std::optional<QString> file = SelfUpdateIfNeeded(updateContext(), progressOf(hooks), hooks.Stop);
    // The new host takes over only once the desktop has opened its file and the window is
    // closing; until that is decided nothing of the child is touched.
    return file && hooks.HostUpdateReady(*file);
}

void LoadSequence::applicationUpdateIfNeeded(const Hooks& hooks) {
    UpdateContext context = updateContext();
    if (!context.ManifestURL.isEmpty()) {
        // The floor rises with every child seen installed and never falls: a child folder
        // restored from an older backup cannot let an older release back in.
        mSettings.RaiseVersionFloor(ChildVersionFloor, context.InstalledVersion);
        context.VersionFloor = mSettings.VersionFloor(ChildVersionFloor);
        context.ChildInstalled = [this](qint64 version) {
            mSettings.RaiseVersionFloor(ChildVersionFloor, version);
        };
    }
    const bool installed = ApplicationUpdateIfNeeded(context, progressOf(hooks), hooks.Stop);
    // A new child brings its own configuration.
    if (installed)
        applicationLoadConfig();
}

void LoadSequence::applicationCopyIfNeeded(const Hooks& hooks) {
    if (mLauncher.CopyIfNeeded(applicationFolder(), mProject.ExecutableName, hooks.Stop))
        applicationLoadConfig();
}

void LoadSequence::applicationLaunch(const Hooks& hooks) {
    const auto stop = [&] { return hooks.Stop && hooks.Stop(); };
    // The address is kept as soon as it is chosen: a launch that fails still tells where it
    // waited.
    mResult.Launch = mLauncher.Launch(
        applicationFolder(), mProject, stop, [this](const QString& url) { mResult.URL = url; },
        {WantsLaunchSecret(mResult.AppConfig), TakesListeningSockets(mResult.AppConfig)});
}

} // namespace TessavinBundle
