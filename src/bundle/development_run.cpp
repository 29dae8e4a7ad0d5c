/*
 * Keeps a development run's prepared project and data folder. Until Prepare runs with a child
 * folder set, mProject is null, and each query answers as an ordinary run with the caller's
 * project or folder.
 */
#include "bundle/development_run.h"

#include <QDir>

#include "bundle/dev_mode.h"

namespace TessavinBundle {

const Project& DevelopmentRun::Prepare(const Project& project, const QString& applicationDataFolder) {
    if (mChildFolder.isEmpty())
        return project;
    // mProject owns the copy whose reference Prepare returns, so that reference stays valid while
    // this object keeps it.
    mProject =
        std::make_unique<Project>(DevelopmentMode::Prepare(project, mChildFolder, applicationDataFolder));
    mDataFolder = QDir(applicationDataFolder).filePath(mProject->BundleID);
    return *mProject;
}

QString DevelopmentRun::ShippedFrom(const QString& resourceFolder) const {
    return mProject ? mDataFolder : resourceFolder;
}

QString DevelopmentRun::DataName(const Project& project) const {
    return mProject ? mProject->BundleID : project.BundleID;
}

QString DevelopmentRun::PageFolder() const {
    return mProject ? QDir(mChildFolder).filePath(QStringLiteral("www")) : QString();
}

} // namespace TessavinBundle
