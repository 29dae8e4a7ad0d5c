// The window's settings store, connected when first used: under the data name asked for then,
// through the load sequence's own connection once it has one, and never outside the data folder.
#include <gtest/gtest.h>

#include <QFileInfo>

#include "bundle/connected_settings.h"
#include "core/errors.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using TessavinBundle::Testing::TempEnvironment;

namespace {

// Discards every log message, so the three tests below print nothing from the store.
const SettingsStore::LogSink quiet = [](const QString&) {};

// True only when a regular file data.db sits in the folder called name directly under the data
// home; the tests use it to see which data name the store was opened under.
bool hasDatabase(const TempEnvironment& env, const QString& name) {
    return QFileInfo(env.DataHome() + QLatin1Char('/') + name + QStringLiteral("/data.db")).isFile();
}

TEST(ConnectedSettings, OpensTheStoreAtFirstUseUnderTheNameAskedForThen) {
    TempEnvironment env;
    QString name = QStringLiteral("com.example.early");
    // The provider captures name by reference, so the data name is whatever name holds when the
    // store is first used, not what it held here.
    ConnectedSettings settings(quiet, [&] { return name; });
    // A development run is prepared after construction: its name counts.
    name = QStringLiteral("com.example.early-dev");
    // This first Write is the first use: the store opens under the name current now,
    // "com.example.early-dev".
    settings.Write(QStringLiteral("colour"), QStringLiteral("blue"));
    EXPECT_TRUE(hasDatabase(env, QStringLiteral("com.example.early-dev")));
    EXPECT_FALSE(hasDatabase(env, QStringLiteral("com.example.early")));
    EXPECT_EQ(settings.Read(QStringLiteral("colour"), QString()).toString(), QStringLiteral("blue"));
}

TEST(ConnectedSettings, TheLoadSequencesConnectionIsTheOneUsed) {
    TempEnvironment env;
    ConnectedSettings settings(quiet, [] { return QStringLiteral("com.example.unused"); });
    // Connecting through Store() before any read or write gives the settings a connection, so the
    // provider's name is never asked for or created.
    ASSERT_TRUE(settings.Store().Connect(env.DataHome(), QStringLiteral("com.example.loaded")));
    settings.Write(QStringLiteral("colour"), QStringLiteral("green"));
    // Reading straight from Store() shows the value went into the connection made above.
    EXPECT_EQ(settings.Store().Read(QStringLiteral("colour"), QString()).toString(), QStringLiteral("green"));
    EXPECT_FALSE(QFileInfo::exists(env.DataHome() + QStringLiteral("/com.example.unused")));
}

TEST(ConnectedSettings, ADataNameOutsideTheDataFolderIsRefused) {
    TempEnvironment env;
    // "../escape" would name a folder beside the data home, not inside it.
    ConnectedSettings settings(quiet, [] { return QStringLiteral("../escape"); });
    try {
        // The first use opens the store, so the refusal surfaces here as a BundleError.
        settings.Read(QStringLiteral("colour"), QString());
        FAIL() << "read through an unnamable data folder";
    } catch (const BundleError& error) {
        EXPECT_STREQ(error.what(), "Unable to locate user path.");
    }
    // The refusal happens before anything is created outside the data home.
    EXPECT_FALSE(QFileInfo::exists(env.DataHome() + QStringLiteral("/../escape")));
}

} // namespace
