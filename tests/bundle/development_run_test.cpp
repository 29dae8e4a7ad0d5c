// An ordinary run is the project's own; a development run keeps its data apart, starts the child
// from its folder (nothing shipped is installed over it) and watches the page's www/.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "bundle/development_run.h"
#include "core/errors.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using TessavinBundle::Testing::TempEnvironment;

namespace {

TEST(DevelopmentRun, AnOrdinaryRunIsTheProjectsOwnAndADevelopmentRunHasItsOwnData) {
    TempEnvironment env;
    Project project;
    project.BundleID = QStringLiteral("com.example.dev");
    project.ExecutableName = QStringLiteral("child");
    const QString resources = env.Path(QStringLiteral("app/resources"));

    // With no child folder set, Prepare hands back the very project it was given (compared by
    // address), shipped files come from resources as given, and there is no page folder to watch.
    DevelopmentRun ordinary;
    EXPECT_EQ(&ordinary.Prepare(project, env.DataHome()), &project);
    EXPECT_EQ(ordinary.ShippedFrom(resources), resources);
    EXPECT_EQ(ordinary.DataName(project), project.BundleID);
    EXPECT_TRUE(ordinary.PageFolder().isEmpty());

    const QString childFolder = env.Path(QStringLiteral("work/child"));
    const QString executable = env.WriteFile(QStringLiteral("work/child/child"), "#!/bin/sh\n");
    // The file only has to be there with the project's executable name; owner read and execute are
    // enough.
    QFile::setPermissions(executable, QFile::ReadOwner | QFile::ExeOwner);
    DevelopmentRun development;
    development.SetChildFolder(childFolder);
    // Settings asked for before the run is prepared are the project's.
    EXPECT_EQ(development.DataName(project), project.BundleID);
    // Preparing appends "-dev" to the bundle ID, so "com.example.dev" runs as
    // "com.example.dev-dev", and the data name follows from now on.
    const Project& runs = development.Prepare(project, env.DataHome());
    EXPECT_EQ(runs.BundleID, QStringLiteral("com.example.dev-dev"));
    EXPECT_EQ(development.DataName(project), QStringLiteral("com.example.dev-dev"));
    // Shipped files are looked for in the run's own data folder rather than resources.
    EXPECT_EQ(development.ShippedFrom(resources), env.DataHome() + QStringLiteral("/com.example.dev-dev"));
    EXPECT_EQ(development.PageFolder(), childFolder + QStringLiteral("/www"));
    // The run's application entry is a symbolic link to the child folder, so the child starts from
    // there.
    EXPECT_EQ(QFileInfo(env.DataHome() + QStringLiteral("/com.example.dev-dev/application")).symLinkTarget(),
              QFileInfo(childFolder).canonicalFilePath());
}

TEST(DevelopmentRun, AFolderWithoutTheChildIsRefused) {
    TempEnvironment env;
    Project project;
    project.ExecutableName = QStringLiteral("child");
    DevelopmentRun development;
    development.SetChildFolder(env.Path(QStringLiteral("work/empty")));
    // The folder lacks an executable named "child", so Prepare throws BundleError.
    EXPECT_THROW(development.Prepare(project, env.DataHome()), BundleError);
    // A refused Prepare leaves the run as it was: the project's data name and no page folder.
    EXPECT_EQ(development.DataName(project), project.BundleID);
    EXPECT_TRUE(development.PageFolder().isEmpty());
}

} // namespace
