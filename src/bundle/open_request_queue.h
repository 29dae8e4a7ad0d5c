#pragma once
// The items that starts asked a bundle window to open (the application's waiting open requests),
// kept until the page has made its session handshake (so that a message sent from OpenRequested
// reaches it) and then passed on in the order they came; from then on each request's items pass
// on as the request comes.

#include <QObject>
#include <QPointer>
#include <QStringList>

namespace TessavinBundle {

class Application;
class Project;

class OpenRequestQueue : public QObject {
    Q_OBJECT
public:
    // Items are taken as a window of project opens them: its URLSchemes are read at each take.
    explicit OpenRequestQueue(const Project& project);

    // Takes app's waiting requests now and again whenever more are waiting.
    void Follow(Application& app);
    // The page's session has started (again, after a reload): the waiting requests are taken and
    // everything kept is due.
    void SessionStarted();

signals:
    // Items to open now, never none.
    void Due(const QStringList& items);

private:
    void take();

    const Project& mProject;
    QPointer<Application> mApp;
    QStringList mWaiting;
    bool mSessionStarted = false;
};

} // namespace TessavinBundle
