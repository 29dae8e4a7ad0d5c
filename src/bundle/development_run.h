#pragma once
// A bundle window's development run (`--dev`, see DevelopmentMode): the child runs from its folder
// as it stands, the data are kept in "<BundleID>-dev", and the page reloads when a file under the
// folder's www/ changes. With no child folder set the run is an ordinary one.

#include <memory>

#include <QString>

#include "bundle/project.h"

namespace TessavinBundle {

class DevelopmentRun {
public:
    void SetChildFolder(const QString& childFolder) { mChildFolder = childFolder; }
    const QString& ChildFolder() const { return mChildFolder; }

    // Readies a development run of project in applicationDataFolder (DevelopmentMode::Prepare)
    // and returns the project the load sequence runs with: in an ordinary run, project itself.
    const Project& Prepare(const Project& project, const QString& applicationDataFolder);
    // Where the child's shipped files come from: resourceFolder, or once a development run is
    // prepared, its data folder, which holds no shipped copy, so nothing is installed over the child.
    QString ShippedFrom(const QString& resourceFolder) const;
    // The name of the data folder: project's bundle identifier, or the prepared run's.
    QString DataName(const Project& project) const;
    // The folder whose changes reload the page; empty until a development run is prepared.
    QString PageFolder() const;

private:
    QString mChildFolder;
    std::unique_ptr<Project> mProject;
    QString mDataFolder;
};

} // namespace TessavinBundle
