#pragma once
// Notifications on the user's desktop. One .cpp per OS: on Linux the desktop's notification
// server (org.freedesktop.Notifications on the session bus); on macOS none yet: Available() is
// false there and every notification fails with a message that says so.

#include <memory>

#include <QImage>
#include <QObject>
#include <QString>

namespace TessavinBundle::Platform {

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    struct Notice {
        QString Title;
        QString Body;
        // Shown beside the text where the desktop shows pictures; null for none.
        QImage Icon;
        // A notification shown before whose place this one takes (0: none); that one reports
        // nothing more.
        quint64 Replaces = 0;
    };

    // Who the notifications come from, as the desktop names them.
    struct Sender {
        // The application's display name.
        QString Name;
        // The installed icon's name, or the path of an icon file; empty: none.
        QString Icon;
        // The name of the application's desktop entry file without ".desktop"; empty: none.
        QString DesktopEntry;
    };

    // The sender of an application named name whose desktop entry is entry (as its package
    // installs it: "<entry>.desktop" among the desktop's applications): the icon is what that
    // entry's "Icon" names when the entry is installed for this user or system-wide, else none.
    // An empty name is the application's display name (or its name); an empty entry is the
    // application's desktop file name, when it has set one.
    static Sender SenderOf(const QString& name, const QString& entry);

    // The sender starts as SenderOf({}, {}); notifications shown afterwards carry sender.
    void SetSender(const Sender& sender);

    explicit DesktopNotifications(QObject* parent = nullptr);
    ~DesktopNotifications() override;

    // Whether this system can show notifications at all (on Linux: there is a session bus).
    bool Available() const;
    // Shows notice and returns its handle (never 0), by which the signals name it. Showing goes
    // on after this returns; a failure is reported by Failed.
    quint64 Show(const Notice& notice);
    // Takes a notification down from the desktop; nothing more is reported for it.
    void Close(quint64 handle);

signals:
    // The user chose the notification (clicked it).
    void Clicked(quint64 handle);
    // The notification went: dismissed, expired, or closed by the desktop.
    void Closed(quint64 handle);
    // It could not be shown; message says why.
    void Failed(quint64 handle, const QString& message);

private:
    struct Server;
    std::unique_ptr<Server> mServer;
};

} // namespace TessavinBundle::Platform
