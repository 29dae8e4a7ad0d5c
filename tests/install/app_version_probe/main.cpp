// Prints what tessavinbundle_app_version() gave the target.
#include <cstdio>

#include "app_version.h"

int main() {
    static_assert(AppBuildNumber >= 0);
    std::printf("%s %lld %d %d %d\n", AppVersionText, AppBuildNumber, AppVersionMajor, AppVersionMinor,
                AppVersionPatch);
    return 0;
}
