#pragma once
// The page's side of a bundle window: the conversation with the child (ChildChannel), the page
// services behind the bridge, and the bridge into the viewer's page. A page request travels
// bridge → services → channel and never returns through the window.

#include <functional>

#include <QPointer>
#include <QVariant>
#include <QString>

#include "bridge/child_channel.h"
#include "bridge/page_services.h"

namespace TessavinBundle {

class HtmlViewer;
class PageBridge;
class TOTP;
struct LoadResult;

class PageSite {
public:
    // What the page services ask of the window: its own setting methods (so that a subclass's
    // versions are the ones called), the unsaved mark, quit with an exit code, the application's
    // own methods, and the widget that window verbs act on.
    struct Window {
        std::function<QVariant(const QString& name, const QString& fallback)> SettingRead;
        std::function<void(const QString& name, const QString& value)> SettingWrite;
        std::function<void(bool modified)> SetModified;
        std::function<void(int exitCode)> Quit;
        std::function<void(const QString& name, const Json& parameters)> Message;
        QWidget& Widget;
    };

    PageSite(Window window, QString userAgent, ChildChannel::SystemData systemData, PageServices::Verify verify);

    ChildChannel& Channel() { return mChannel; }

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
    class WindowAdapter : public PageWindow {
    public:
        explicit WindowAdapter(Window window) : mWindow(std::move(window)) {}
        QVariant PageSettingRead(const QString& name, const QString& fallback) override {
            return mWindow.SettingRead(name, fallback);
        }
        void PageSettingWrite(const QString& name, const QString& value) override { mWindow.SettingWrite(name, value); }
        void PageSetModified(bool modified) override { mWindow.SetModified(modified); }
        void PageQuit(int exitCode) override { mWindow.Quit(exitCode); }
        void PageMessage(const QString& name, const Json& parameters) override { mWindow.Message(name, parameters); }
        QWidget& PageWidget() override { return mWindow.Widget; }

    private:
        Window mWindow;
    };

    WindowAdapter mWindow;
    ChildChannel mChannel;
    PageServices mServices;
    QPointer<PageBridge> mBridge;
};

} // namespace TessavinBundle
