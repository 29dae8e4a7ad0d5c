/*
 * Brings the page's services up in three steps: Open, once loading completes, gives the channel
 * the site and a token maker and sets the folders; Attach puts the bridge and the direct byte
 * channel on the viewer's page; Close stops requests and lets the viewer go. The folders are kept,
 * so a byte channel made in Attach after Open still gets them, and Open after Attach updates one
 * already made.
 */
#include "bundle/page_site.h"

#include <QDateTime>
#include <QJsonArray>
#include <QWebEngineView>

#include "bridge/page_bridge.h"
#include "bundle/html_viewer.h"
#include "bundle/load_sequence.h"
#include "bundle/page_methods.h"
#include "core/errors.h"
#include "core/log.h"
#include "desktop/desktop_services.h"
#include "files/byte_channel.h"
#include "totp/auth_token.h"
#include "totp/totp.h"

namespace TessavinBundle {

PageSite::PageSite(PageWindow& window, QString userAgent, ChildChannel::SystemData systemData,
                   const TOTP& totp)
    : mDesktop(*new DesktopServices(window.PageWidget())),
      mChannel(std::move(userAgent), std::move(systemData)),
      mServices(
          window, mChannel, [&totp](quint64 code) { return totp.Verify(code); },
          [this, &window](MethodTable& table) {
              AddPageMethods(table, window, mFiles, mDesktop, mDevices);
          }) {}

PageSite::~PageSite() {
    // The offer's callbacks hold raw pointers to mBytes and to this site; they are cleared before
    // either goes, since the bridge can outlive both.
    if (mBridge)
        mBridge->SetFileChannelOffer({}, {});
}

void PageSite::Open(const LoadResult& loaded, const QString& resourceFolder, const TOTP& totp) {
    const QSslCertificate pinned = loaded.Remote ? QSslCertificate() : loaded.Launch.Certificate;
    mChannel.SetSite(loaded.URL, pinned, loaded.Remote,
                     [totp] { return EncodeAuthToken(totp.Generate(QDateTime::currentDateTimeUtc())); });
    mFolders = {resourceFolder, loaded.DataPath, loaded.Launch.BinaryFile};
    mFiles.Paths().SetFolders(mFolders);
    if (mBytes)
        mBytes->SetFolders(mFolders);
}

void PageSite::Attach(HtmlViewer& viewer, const QUrl& site) {
    mBridge =
        new PageBridge(viewer.Page(), site,
                       [this](const QString& method, const QJsonArray& arguments, std::string* longFirst) {
                           mServices.Handle(method, arguments, longFirst);
                       });
    try {
        mBytes = std::make_unique<ByteChannel>();
        mBytes->SetSite(site);
        mBytes->SetFolders(mFolders);
        // Checked as the page's requests are: against the window's one-time codes, keyed by the
        // launch secret where the child took one.
        mBridge->SetFileChannelOffer([bytes = mBytes.get()] { return bytes->PageOffer(); },
                                     [this](const QString& token) { return mServices.Authenticates(token); });
    } catch (const BundleError& error) {
        // The page keeps every other service; its file channel answers null.
        qCWarning(logFiles, "%s", error.what());
    }
}

void PageSite::Close(HtmlViewer* viewer) {
    mServices.Close();
    if (mBridge)
        mBridge->SetFileChannelOffer({}, {});
    mBytes.reset();
    if (!viewer)
        return;
    // A request still being handled (its dialog running the event loop) would return into a
    // disposed viewer, so the view is only hidden and disposed once the bridge reports Idle.
    if (mBridge && mBridge->IsHandling()) {
        viewer->WebView()->hide();
        QObject::connect(mBridge, &PageBridge::Idle, viewer, &HtmlViewer::Dispose, Qt::QueuedConnection);
    } else {
        viewer->Dispose();
    }
}

} // namespace TessavinBundle
