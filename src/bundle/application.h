#pragma once
// The application object of a bundle host: start-up order and the last resort for errors.

#include <memory>

#include <QApplication>
#include <QList>
#include <QString>

#include "bundle/open_request.h"

namespace TessavinBundle {

class Appearance;
class PageAccessibility;
class SingleInstance;

class Application : public QApplication {
    Q_OBJECT
public:
    // Window-system options are set before the application object exists.
    Application(int& argc, char** argv);
    ~Application() override;

    // Exceptions never unwind into Qt's event loop: they end here.
    bool notify(QObject* receiver, QEvent* event) override;

    // The running bundle application, or null when the application object is another kind.
    static Application* Instance();

    // Closes every window through its normal closing steps, then ends the event loop with
    // exitCode. A window that vetoes its close keeps the application running.
    void QuitWith(int exitCode);
    // True while QuitWith is closing the windows.
    bool IsQuitting() const { return mQuitting; }

    // The name shown to the user (the error box's title): the display name the application
    // set, else its name. Qt's own display name is kept empty, because some window systems
    // (X11, Wayland) append it to every window's title, and a bundle window's title is its
    // page's title exactly.
    QString DisplayName() const;

    // Makes this process the only running one of the bundle application bundleId for this
    // user; call it before creating any window. False when one already runs: it has been asked
    // to bring its windows to the front and handed this start's open request (its command
    // line's items), and the caller is to end with HandOverExitCode(), starting nothing (a
    // second child would fight the first over the data folder).
    bool EnsureSingleInstance(const QString& bundleId);
    // After EnsureSingleInstance returned false: 0 when the running instance took this start's
    // request, HandOverFailedExitCode when it did not (it did not answer within a few seconds,
    // refused it, or it was too large); the reason is on the standard error.
    int HandOverExitCode() const { return mHandOverExitCode; }
    static constexpr int HandOverFailedExitCode = 1;
    // What starts asked to open and no window has taken yet, in the order they came: this
    // start's own command line first, then every later start's. A bundle window takes them once
    // it is opening and again at each OpenRequestsWaiting.
    QList<OpenRequest> TakeOpenRequests();
    // Adds a request to those waiting (a later start's, as the single-instance socket hands it).
    void QueueOpenRequest(const OpenRequest& request);
    // The light or dark appearance of the application's windows and pages.
    TessavinBundle::Appearance& Appearance() { return *mAppearance; }

    // Brings the application's windows to the front, as a later start asks.
    virtual void BringToFront();

    // Shows the error's message in a modal box, then quits with exit code 0. Returns true:
    // the error is handled. A second error that arrives while the box is open is logged only.
    virtual bool UnhandledException(const QString& message);

signals:
    // A request was queued for a window to take (TakeOpenRequests).
    void OpenRequestsWaiting();

protected:
    // Raised once the event loop runs; the demo creates its main window here.
    virtual void Opening() {}
    // The modal box of UnhandledException; tests answer it through an override.
    virtual void ShowErrorMessage(const QString& message);

private:
    static int& prepareWindowSystem(int& argc, char** argv);

    void keepDisplayNameOutOfTitles();

    std::unique_ptr<SingleInstance> mInstance;
    std::unique_ptr<TessavinBundle::Appearance> mAppearance;
    std::unique_ptr<PageAccessibility> mAccessibility;
    QList<OpenRequest> mOpenRequests;
    QString mDisplayName;
    // Until Qt's display name is first set empty, it reads as the application's name.
    bool mQtDisplayNameCleared = false;
    bool mQuitting = false;
    bool mHandlingError = false;
    int mHandOverExitCode = 0;
};

} // namespace TessavinBundle
