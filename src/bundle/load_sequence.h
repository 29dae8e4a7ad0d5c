#pragma once
// The load sequence: what runs between the window's opening and the building of its viewer,
// on the loader thread. It opens the settings, reads the child's configuration, runs the two
// update steps, installs the shipped child when needed and launches it. It reports records and
// returns one typed result; it never touches the window. What a downloaded host update means
// (open it, quit) is the caller's decision, asked through a hook.

#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "bundle/child_launcher.h"
#include "core/json.h"

namespace TessavinBundle {

class Project;
class ManifestOnce;
class SettingsStore;
struct UpdateContext;

// The load states the records carry, in order; the window names them for its subclass
// (View::LoadStates). The sequence itself reports the first four.
namespace LoadState {
enum : qint64 {
    LoadingVersionData = 0,
    UpdatingApplication = 1,
    CopyingApplication = 2,
    LaunchingApplication = 3,
    BuildingView = 4,
    Complete = 5,
};
} // namespace LoadState

// What the sequence found out, handed to the user-interface thread with its last record.
struct LoadResult {
    // The application's data folder, known once the settings are open.
    QString DataPath;
    // The child's configuration as last read; unset in remote mode.
    std::optional<Json> AppConfig;
    bool Remote = false;
    // The child's (or the remote application's) base URL, known as soon as it is chosen.
    QString URL;
    ChildLaunch Launch;
};

class LoadSequence {
public:
    struct Hooks {
        // Hears each record in order: a load state and, while downloading, its percent.
        std::function<void(qint64 state, std::optional<double> value)> Post;
        // True once the window is closing: the sequence ends at its next step.
        std::function<bool()> Stop;
        // A host update was downloaded to this file. Returns true when the window closes for it
        // (the sequence then ends); false goes on with the child. Unset: no host update is taken.
        std::function<bool(const QString& file)> HostUpdateReady;
    };

    // Everything is borrowed and must outlive Run. applicationDataFolder is the platform's folder
    // of per-user application data, in which the settings make the bundle's own folder.
    LoadSequence(const Project& project, QString applicationDataFolder, SettingsStore& settings,
                 ChildLauncher& launcher, QString userAgent);

    // Runs the sequence on the calling thread. Returns the result, or nothing when it ended
    // early because the window is closing. Fatal conditions raise BundleError ("Unable to locate
    // user path.", "Failed to locate child application.", ...) or IOError.
    std::optional<LoadResult> Run(const Hooks& hooks);

    // What is known so far; after Run has returned or raised, for diagnostics.
    const LoadResult& SoFar() const { return mResult; }

private:
    // The update steps' view of the project, the folders and the installed child.
    UpdateContext updateContext() const;
    QString applicationFolder() const;
    void databaseConnect();
    void applicationLoadConfig();
    bool selfUpdateIfNeeded(const Hooks& hooks);
    void applicationUpdateIfNeeded(const Hooks& hooks);
    void applicationCopyIfNeeded(const Hooks& hooks);
    void applicationLaunch(const Hooks& hooks);

    const Project& mProject;
    QString mApplicationDataFolder;
    SettingsStore& mSettings;
    ChildLauncher& mLauncher;
    QString mUserAgent;
    LoadResult mResult;
    // The update server's manifest, fetched once per run for both update steps.
    std::shared_ptr<ManifestOnce> mManifest;
};

} // namespace TessavinBundle
