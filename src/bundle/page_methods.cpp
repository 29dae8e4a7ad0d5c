#include "bundle/page_methods.h"

#include "bridge/message_dialog_request.h"
#include "bridge/setting_methods.h"
#include "bridge/window_methods.h"
#include "bundle/media_methods.h"
#include "desktop/desktop_methods.h"
#include "desktop/secret_keeper.h"
#include "desktop/secret_methods.h"
#include "files/file_methods.h"

namespace TessavinBundle {

void AddPageMethods(MethodTable& table, PageWindow& window, const FileServices& files,
                    DesktopServices& desktop, MediaAnswers& devices) {
    AddSettingMethods(table, window);
    AddWindowMethods(table, window);
    AddDialogMethods(table);
    AddFileMethods(table, files);
    // This host's desktop: a PDF of the page, start at login.
    AddDesktopMethods(table, desktop, files);
    // This host's camera, microphone and screen: forgetting the user's answers.
    AddMediaMethods(table, devices);
    // This host's secrets, in the desktop's keyring: one keeper for the application's windows.
    AddSecretMethods(table, SecretKeeper::Shared(), desktop);
}

} // namespace TessavinBundle
