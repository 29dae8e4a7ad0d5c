// Where the macOS host looks for its resources: inside an application bundle, Contents/Resources;
// a plain build, bin/resources beside the executable as on Linux. The rule is a path's shape
// alone, so it is checked here on any system with the macOS source itself.
#include <gtest/gtest.h>

#include "platform/folders.h"

using TessavinBundle::Platform::ResourcesFolderOf;

TEST(MacOSResourcesFolder, ABundleUsesContentsResourcesAndAPlainBuildTheFolderBesideIt) {
    const struct {
        const char* executableFolder;
        const char* resources;
    } cases[] = {
        {"/Applications/TessavinBundle Demo.app/Contents/MacOS",
         "/Applications/TessavinBundle Demo.app/Contents/Resources"},
        {"/Users/me/build/bin/tessavinbundle-demo.app/Contents/MacOS/",
         "/Users/me/build/bin/tessavinbundle-demo.app/Contents/Resources"},
        {"/Users/me/x.app/Contents/MacOS/../MacOS", "/Users/me/x.app/Contents/Resources"},
        // Not a bundle: the executable's own folder.
        {"/Users/me/build/bin", "/Users/me/build/bin/resources"},
        {"/opt/demo/Contents/MacOS", "/opt/demo/Contents/MacOS/resources"},
        {"/opt/.app/Contents/MacOS", "/opt/.app/Contents/MacOS/resources"},
        {"/opt/demo.app/MacOS", "/opt/demo.app/MacOS/resources"},
        {"/opt/demo.app/Contents/Helpers", "/opt/demo.app/Contents/Helpers/resources"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executableFolder);
        EXPECT_EQ(ResourcesFolderOf(QString::fromUtf8(c.executableFolder)).toStdString(), c.resources);
    }
}
