#include "platform/desktop_notifications.h"

#include <map>
#include <utility>
#include <vector>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>

#include "core/log.h"

namespace TessavinBundle::Platform {

// The server's picture hint "image-data" (iiibiiay): width, height, bytes per row, whether there
// is alpha, bits per sample, samples per pixel, and the pixels row by row.
struct NotificationImage {
    int Width = 0;
    int Height = 0;
    int RowStride = 0;
    bool HasAlpha = true;
    int BitsPerSample = 8;
    int Channels = 4;
    QByteArray Pixels;
};

} // namespace TessavinBundle::Platform

Q_DECLARE_METATYPE(TessavinBundle::Platform::NotificationImage)

namespace TessavinBundle::Platform {

QDBusArgument& operator<<(QDBusArgument& argument, const NotificationImage& image) {
    argument.beginStructure();
    argument << image.Width << image.Height << image.RowStride << image.HasAlpha << image.BitsPerSample
             << image.Channels << image.Pixels;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, NotificationImage& image) {
    argument.beginStructure();
    argument >> image.Width >> image.Height >> image.RowStride >> image.HasAlpha >> image.BitsPerSample >>
        image.Channels >> image.Pixels;
    argument.endStructure();
    return argument;
}

namespace {

const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString ObjectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
// The action a click on the notification itself invokes.
const QString DefaultAction = QStringLiteral("default");
// A server that is started on demand gets this long to answer; a notification that took longer
// is reported failed.
constexpr int CallTimeoutMs = 10000;
// Icons are sent as pixels inside the message: a page's large picture is made this small first.
constexpr int MaxIconSide = 128;
// A desktop entry is a few lines; a larger file is read no further.
constexpr qint64 MaxEntryBytes = 64 * 1024;

// The value of key in the [Desktop Entry] group of a desktop entry's text (the format's plain
// key, not a localised one); empty when there is none.
QString entryValue(const QByteArray& text, const QByteArray& key) {
    bool inEntry = false;
    for (QByteArray line : text.split('\n')) {
        line = line.trimmed();
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (inEntry && equals > 0 && line.left(equals).trimmed() == key)
            return QString::fromUtf8(line.mid(equals + 1).trimmed());
    }
    return {};
}

NotificationImage imageOf(const QImage& icon) {
    QImage image = icon;
    if (image.width() > MaxIconSide || image.height() > MaxIconSide)
        image = image.scaled(MaxIconSide, MaxIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    image = image.convertToFormat(QImage::Format_RGBA8888);
    NotificationImage data;
    data.Width = image.width();
    data.Height = image.height();
    data.RowStride = int(image.bytesPerLine());
    data.Pixels = QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
    return data;
}

} // namespace

// Speaks to the desktop's notification server; a slot per signal of the server (QtDBus connects
// signals to slots only).
class NotificationServer : public QObject {
    Q_OBJECT
public:
    explicit NotificationServer(DesktopNotifications& owner)
        : mOwner(owner), mBus(QDBusConnection::sessionBus()) {
        if (!mBus.isConnected())
            return;
        qDBusRegisterMetaType<NotificationImage>();
        if (!mBus.connect(Service, ObjectPath, Interface, QStringLiteral("ActionInvoked"), this,
                          SLOT(onActionInvoked(uint, QString))) ||
            !mBus.connect(Service, ObjectPath, Interface, QStringLiteral("NotificationClosed"), this,
                          SLOT(onNotificationClosed(uint, uint))))
            qCWarning(logBundle).noquote()
                << "Cannot follow the desktop's notifications:" << mBus.lastError().message();
    }

    bool Available() const { return mBus.isConnected(); }

    void SetSender(const DesktopNotifications::Sender& sender) { mSender = sender; }

    quint64 Show(const DesktopNotifications::Notice& notice) {
        const quint64 handle = ++mLast;
        uint replaces = 0;
        if (const auto before = mShown.find(notice.Replaces);
            notice.Replaces != 0 && before != mShown.end()) {
            replaces = before->second.Id;
            // One whose own showing is still under way goes once it is shown.
            if (replaces == 0)
                before->second.CloseWhenShown = true;
            else
                mShown.erase(before);
        }
        if (!Available()) {
            QMetaObject::invokeMethod(
                this,
                [this, handle] {
                    emit mOwner.Failed(handle,
                                       QStringLiteral("There is no session bus to show notifications on."));
                },
                Qt::QueuedConnection);
            return handle;
        }
        mShown[handle] = {};
        mWaiting.push_back({handle, notice, replaces});
        if (mCapabilities == Capabilities::Known)
            sendWaiting();
        else
            askCapabilities();
        return handle;
    }

    void Close(quint64 handle) {
        const auto shown = mShown.find(handle);
        if (shown == mShown.end())
            return;
        if (shown->second.Id == 0) {
            shown->second.CloseWhenShown = true;
            return;
        }
        closeOnServer(shown->second.Id);
        mShown.erase(shown);
    }

private slots:
    void onActionInvoked(uint id, const QString& action) {
        const auto shown = byId(id);
        if (shown != mShown.end() && action == DefaultAction)
            emit mOwner.Clicked(shown->first);
    }

    void onNotificationClosed(uint id, uint /*reason*/) {
        const auto shown = byId(id);
        if (shown == mShown.end())
            return;
        const quint64 handle = shown->first;
        mShown.erase(shown);
        emit mOwner.Closed(handle);
    }

private:
    struct Shown {
        // The server's id; 0 until it has answered.
        uint Id = 0;
        bool CloseWhenShown = false;
    };
    struct Waiting {
        quint64 Handle;
        DesktopNotifications::Notice Notice;
        uint Replaces;
    };
    enum class Capabilities { Unknown, Asking, Known };

    std::map<quint64, Shown>::iterator byId(uint id) {
        for (auto shown = mShown.begin(); shown != mShown.end(); ++shown)
            if (shown->second.Id == id && id != 0)
                return shown;
        return mShown.end();
    }

    // Whether the server reads markup in a body decides whether "<" and "&" are escaped; asked
    // once, when the first notification is shown (asking earlier would start a server that is
    // started on demand for an application that never notifies).
    void askCapabilities() {
        if (mCapabilities != Capabilities::Unknown)
            return;
        mCapabilities = Capabilities::Asking;
        const QDBusMessage call =
            QDBusMessage::createMethodCall(Service, ObjectPath, Interface, QStringLiteral("GetCapabilities"));
        auto* watcher = new QDBusPendingCallWatcher(mBus.asyncCall(call, CallTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answer) {
            answer->deleteLater();
            const QDBusPendingReply<QStringList> capabilities = *answer;
            mMarkup = !capabilities.isError() && capabilities.value().contains(QStringLiteral("body-markup"));
            mCapabilities = Capabilities::Known;
            sendWaiting();
        });
    }

    void sendWaiting() {
        for (Waiting& waiting : std::exchange(mWaiting, {}))
            send(waiting);
    }

    void send(const Waiting& waiting) {
        const quint64 handle = waiting.Handle;
        if (const auto shown = mShown.find(handle); shown == mShown.end() || shown->second.CloseWhenShown) {
            // Closed before it was ever sent.
            mShown.erase(handle);
            return;
        }
        QVariantMap hints;
        if (!mSender.DesktopEntry.isEmpty())
            hints[QStringLiteral("desktop-entry")] = mSender.DesktopEntry;
        if (!waiting.Notice.Icon.isNull())
            hints[QStringLiteral("image-data")] = QVariant::fromValue(imageOf(waiting.Notice.Icon));
        QDBusMessage call =
            QDBusMessage::createMethodCall(Service, ObjectPath, Interface, QStringLiteral("Notify"));
        call << mSender.Name << waiting.Replaces << mSender.Icon << waiting.Notice.Title
             << (mMarkup ? waiting.Notice.Body.toHtmlEscaped() : waiting.Notice.Body)
             << QStringList{DefaultAction, QStringLiteral("Open")} << hints << -1;
        auto* watcher = new QDBusPendingCallWatcher(mBus.asyncCall(call, CallTimeoutMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, handle](QDBusPendingCallWatcher* answer) {
                    answer->deleteLater();
                    const QDBusPendingReply<uint> id = *answer;
                    const auto shown = mShown.find(handle);
                    if (id.isError()) {
                        qCWarning(logBundle).noquote()
                            << "The desktop did not show a notification:" << id.error().message();
                        if (shown == mShown.end() || shown->second.CloseWhenShown) {
                            mShown.erase(handle);
                            return;
                        }
                        mShown.erase(shown);
                        emit mOwner.Failed(handle, id.error().message());
                        return;
                    }
                    if (shown == mShown.end() || shown->second.CloseWhenShown) {
                        closeOnServer(id.value());
                        mShown.erase(handle);
                        return;
                    }
                    shown->second.Id = id.value();
                });
    }

    void closeOnServer(uint id) {
        QDBusMessage call = QDBusMessage::createMethodCall(Service, ObjectPath, Interface,
                                                           QStringLiteral("CloseNotification"));
        call << id;
        mBus.asyncCall(call, CallTimeoutMs);
    }

    DesktopNotifications& mOwner;
    QDBusConnection mBus;
    DesktopNotifications::Sender mSender = DesktopNotifications::SenderOf({}, {});
    quint64 mLast = 0;
    std::map<quint64, Shown> mShown;
    std::vector<Waiting> mWaiting;
    Capabilities mCapabilities = Capabilities::Unknown;
    bool mMarkup = false;
};

struct DesktopNotifications::Server : NotificationServer {
    using NotificationServer::NotificationServer;
};

DesktopNotifications::Sender DesktopNotifications::SenderOf(const QString& name, const QString& entry) {
    Sender sender;
    sender.Name = name;
    // Qt's display name falls back to the application's name; an application that hides it from
    // window titles (a set but empty one) still has its name.
    if (sender.Name.isEmpty())
        sender.Name = QGuiApplication::applicationDisplayName();
    if (sender.Name.isEmpty())
        sender.Name = QCoreApplication::applicationName();
    sender.DesktopEntry = entry.isEmpty() ? QGuiApplication::desktopFileName() : entry;
    if (sender.DesktopEntry.endsWith(QLatin1String(".desktop")))
        sender.DesktopEntry.chop(8);
    if (sender.DesktopEntry.isEmpty())
        return sender;
    // The user's own entries first, then the system's ($XDG_DATA_HOME, then $XDG_DATA_DIRS).
    const QString file = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                                QStringLiteral("applications/") + sender.DesktopEntry +
                                                    QStringLiteral(".desktop"));
    if (file.isEmpty())
        return sender;
    QFile entryFile(file);
    if (entryFile.open(QIODevice::ReadOnly))
        sender.Icon = entryValue(entryFile.read(MaxEntryBytes), "Icon");
    return sender;
}

void DesktopNotifications::SetSender(const Sender& sender) {
    mServer->SetSender(sender);
}

DesktopNotifications::DesktopNotifications(QObject* parent)
    : QObject(parent), mServer(std::make_unique<Server>(*this)) {}

DesktopNotifications::~DesktopNotifications() = default;

bool DesktopNotifications::Available() const {
    return mServer->Available();
}

quint64 DesktopNotifications::Show(const Notice& notice) {
    return mServer->Show(notice);
}

void DesktopNotifications::Close(quint64 handle) {
    mServer->Close(handle);
}

} // namespace TessavinBundle::Platform

#include "desktop_notifications_linux.moc"
