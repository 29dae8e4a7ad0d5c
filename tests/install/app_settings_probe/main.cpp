// Prints what tessavinbundle_app_settings() gave the target, one value a line.
#include <cstdio>

#include "app_settings.h"

// Takes no arguments; every value printed comes from app_settings.h alone.
int main() {
    // Flags are cast to int so they print as 0 or 1, and texts pass through %s unchanged, so a
    // caller can compare the whole output exactly.
    std::printf("url=%s\nkey=%s\nunsigned=%d\nask=%d\nquestion=%s\ntitle=%s\nclose=%s\nkeep=%s\nfolder=%"
                "s\ndownloads=%d\nzoom=%d\nfind=%d\n",
                AppUpdateURL, AppUpdatePublicKey, int(AppAllowUnsignedHttpUpdates), int(AppAskBeforeClosing),
                AppCloseQuestion, AppCloseTitle, AppCloseButton, AppKeepOpenButton, AppDevelopmentChildFolder,
                int(AppSaveDownloadsWithoutAsking), int(AppPageZoom), int(AppFindInPage));
    return 0;
}
