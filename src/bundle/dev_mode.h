#pragma once
// Development runs (`--dev`): the child runs from the project's own child folder as it stands
// (nothing is copied into the data folder, no update is looked for), the run keeps its data in
// a folder of its own, apart from the installed application's, and the page is reloaded when a
// file under the child's www/ changes (View, PageReloader).

#include <QString>
#include <QStringList>

#include "bundle/project.h"

namespace TessavinBundle::DevelopmentMode {

// The child folder a start asks to run from: "--dev" names defaultFolder (a development build
// knows its project's child/ folder), "--dev=FOLDER" a folder of its own, relative to the working
// folder. Empty when the arguments ask for no development run. Raises BundleError for "--dev"
// when defaultFolder is empty, and for an empty "--dev=".
QString ChildFolderFrom(const QStringList& arguments, const QString& defaultFolder);

// The name of a development run's data folder ("<bundle identifier>-dev").
QString DataName(const QString& bundleId);

// Readies a development run of project from childFolder and returns the project the load
// sequence runs with: the same child, named after the development data folder, with no update
// address. The data folder's "application" becomes a link to childFolder, so the child runs
// from there and {appchild} names it. Raises BundleError with what to do when childFolder holds
// no child executable or the data folder's "application" is a real folder.
Project Prepare(const Project& project, const QString& childFolder, const QString& applicationDataFolder);

} // namespace TessavinBundle::DevelopmentMode
