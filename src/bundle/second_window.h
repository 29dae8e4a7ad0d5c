#pragma once
// A further window of a bundle application, opened by one of its pages (window.open, a link with
// target="_blank"). It shows a page of the site in a viewer of its own, with the bridge, a session
// of its own with the running child and page services of its own; the child, the trust in it, the
// one-time codes and the settings are the application's, made once at launch. The page's close
// request and window verbs act on this window alone; its place and size are remembered under
// names of its own ("window<number>.left", ...).

#include <functional>
#include <optional>

#include <QString>
#include <QWidget>

#include "bridge/page_window.h"
#include "bundle/geometry_watch.h"
#include "bundle/html_viewer.h"
#include "bundle/load_sequence.h"
#include "bundle/page_site.h"
#include "bundle/viewer_wiring.h"
#include "platform/desktop_entry.h"

namespace TessavinBundle {

class Project;
class TOTP;

class SecondWindow : public QWidget, private PageWindow {
    Q_OBJECT
public:
    // What every window's page is made with: the main window's launch.
    struct Launch {
        LoadResult Loaded;
        QString ResourceFolder;
        QString UserAgent;
        // A development run's page folder, whose changes reload a local child's page; empty otherwise.
        QString ReloadFolder;
        // The main window's site, entry for starting at login, rules for downloads and devices and
        // window behaviours (PageWindowSet takes them from there).
        HtmlViewer::Site Site = HtmlViewer::Site();
        std::optional<Platform::LoginItem> LoginItem = std::nullopt;
        ViewerWiring::PageRules Rules = ViewerWiring::PageRules();
        ViewerWiring::PageBehaviours Behaviours = ViewerWiring::PageBehaviours();
    };
    // Asked before the window closes; true keeps it open. modified: its page marked unsaved
    // changes; appQuitting: the whole application is ending.
    using CloseQuestion = std::function<bool(QWidget& window, bool modified, bool appQuitting)>;

    // main: the application's main window, which the page's settings, quit and the application's
    // own methods reach (a subclass's versions are the ones called). number: the window's place
    // among the application's windows (the main window is 1), naming its remembered geometry.
    // opener: the window whose page asked; a window with no remembered geometry takes its size,
    // a little below and to the right of it.
    SecondWindow(PageWindow& main, const TOTP& totp, const Project& project, const Launch& launch, int number,
                 CloseQuestion ask, const QWidget* opener);
    ~SecondWindow() override;

    int Number() const { return mNumber; }
    HtmlViewer* Viewer() const { return mViewer.Viewer(); }
    bool IsModified() const { return isWindowModified(); }
    bool IsClosed() const { return mClosed; }
    // Runs the closing steps without asking: the main window is closing.
    void CloseNow();

    // The setting under which window number keeps part ("left", "top", "width", "height").
    static QString SettingName(int number, const QString& part);

signals:
    void LinkPressed(const QString& url);
    // The window has closed and its page is gone: it may be deleted.
    void Finished();

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QVariant PageSettingRead(const QString& name, const QString& fallback) override {
        return mMain.PageSettingRead(name, fallback);
    }
    void PageSettingWrite(const QString& name, const QString& value) override {
        mMain.PageSettingWrite(name, value);
    }
    void PageSetModified(bool modified) override { mViewer.SetModified(modified); }
    void PageQuit(int exitCode) override { mMain.PageQuit(exitCode); }
    void PageMessage(const QString& name, const Json& parameters) override {
        mMain.PageMessage(name, parameters);
    }
    QWidget& PageWidget() override { return *this; }

    void closing();

    PageWindow& mMain;
    const int mNumber;
    CloseQuestion mAsk;
    bool mClosed = false;
    QString mLastHashtag;
    PageSite mPage;
    ViewerWiring mViewer;
    GeometryWatch mGeometry;
};

} // namespace TessavinBundle
