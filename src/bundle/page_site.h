#pragma once
// The page's side of a bundle window: the conversation with the child (ChildChannel), the page
// services behind the bridge (the gate and table of PageServices, and the services its rows are
// handed: the page's files, the window's desktop and the user's answers about the page's devices),
// and the bridge into the viewer's page. A page request travels bridge → services → channel and
// never returns through the window.

#include <memory>

#include <QPointer>
#include <QString>

#include "bridge/child_channel.h"
#include "bridge/page_services.h"
#include "bundle/media_permissions.h"
#include "files/file_services.h"
#include "files/path_macros.h"

namespace TessavinBundle {

class ByteChannel;
class DesktopServices;
class HtmlViewer;
class PageBridge;
class TOTP;
struct LoadResult;

class PageSite {
public:
    // window: what the page services ask of the window (see PageWindow); its desktop services
    // are made on window.PageWidget(), a child object that goes with it. totp: the window's own
    // one-time codes, which a page's token is checked against as they are at the time (the
    // secret changes while loading goes on).
    PageSite(PageWindow& window, QString userAgent, ChildChannel::SystemData systemData, const TOTP& totp);
    ~PageSite();

    ChildChannel& Channel() { return mChannel; }
    // The window's desktop for its page (notifications, printing, clipboard, drops, start at login).
    DesktopServices& Desktop() { return mDesktop; }
    // The user's answers about the page's camera, microphone and screen (which the page may make
    // the host forget); kept in no store until it is given one.
    MediaAnswers& DeviceAnswers() { return mDevices; }

    // Once loading is complete: where the child is (a loopback child proves itself with the
    // certificate it first showed, a remote application with a valid one) and the folders behind
    // the window's own path macros. totp is copied: the sender's thread makes each message's
    // token from its own copy.
    void Open(const LoadResult& loaded, const QString& resourceFolder, const TOTP& totp);
    // The bridge into the viewer's page, for the pages of site.
    void Attach(HtmlViewer& viewer, const QUrl& site);

    // From now on page requests are dropped; the viewer goes at once, or once a request under
    // way (its dialog turning the event loop) has returned.
    void Close(HtmlViewer* viewer);

private:
    // Resolves the page's paths with the window's folders once they are known.
    FileServices mFiles;
    DesktopServices& mDesktop;
    MediaAnswers mDevices;
    ChildChannel mChannel;
    PageServices mServices;
    QPointer<PageBridge> mBridge;
    // The page's direct file channel, listening from Attach until the site closes.
    std::unique_ptr<ByteChannel> mBytes;
    WindowFolders mFolders;
};

} // namespace TessavinBundle
