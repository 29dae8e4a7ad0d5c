/*
 * Takes screen pictures on Linux in one of two ways, chosen per call by onWayland. On X11 each
 * screen is grabbed through Qt on the next event loop turn. On Wayland a PortalScreenshot asks the
 * desktop portal over the session bus, listens for the Response signal on the request's object
 * path and reads the picture file it names. Both routes report through ScreenCapture's Captured or
 * Failed, never from inside Start. The portal route reports once, whichever of the answer, a call
 * error or the time limit comes first.
 */
#include "platform/screen_capture.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QImageReader>
#include <QPixmap>
#include <QRandomGenerator>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <functional>

#include "core/log.h"

namespace TessavinBundle::Platform {

namespace {
const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString ScreenshotInterface = QStringLiteral("org.freedesktop.portal.Screenshot");
const QString RequestInterface = QStringLiteral("org.freedesktop.portal.Request");
// The portal's responses: 0 success, 1 cancelled by the user, 2 ended otherwise.
constexpr uint ResponseSuccess = 0;
constexpr uint ResponseCancelled = 1;

// A Wayland session, also for an application on its X11 compatibility server (XWayland), which
// hands out a black picture of the screen rather than what the compositor shows.
bool onWayland() {
    // Any one sign suffices: Qt's platform plugin name, a set WAYLAND_DISPLAY, or XDG_SESSION_TYPE
    // equal to wayland in any case.
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"), Qt::CaseInsensitive) ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) ==
               0;
}

const QString NoPortal = QStringLiteral(
    "No screenshot service answered on this desktop (org.freedesktop.portal.Screenshot), and a Wayland "
    "application cannot read the screen itself. Install the desktop's xdg-desktop-portal, or open a "
    "picture of the code instead.");
} // namespace

// One portal request: its Response signal arrives on an object path of its own, which QtDBus
// delivers to a slot.
class PortalScreenshot : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const QList<QImage>&, const QString& failure)>;
    explicit PortalScreenshot(Done done) : mDone(std::move(done)) {}

    void Start(int answerLimitMs) {
        // The session bus is taken here. Until then mBus is an unnamed, unconnected connection.
        mBus = QDBusConnection::sessionBus();
        if (!mBus.isConnected()) {
            finish({}, NoPortal);
            return;
        }
        // The request's object path is known before the call (token and our bus name), so the
        // answer cannot slip past between the call's reply and the subscription.
        const QString token = QStringLiteral("tessavinbundle%1").arg(QRandomGenerator::system()->generate());
        // The request path uses the unique bus name without its leading colon and with dots as
        // underscores, so ":1.42" becomes "1_42".
        QString sender = mBus.baseService().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        listen(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));

        QDBusMessage call = QDBusMessage::createMethodCall(PortalService, PortalPath, ScreenshotInterface,
                                                           QStringLiteral("Screenshot"));
        // No parent window: Wayland has no portable handle for one.
        call << QString()
             << QVariantMap{{QStringLiteral("handle_token"), token},
                            {QStringLiteral("modal"), true},
                            {QStringLiteral("interactive"), false}};
        // The call's own timeout equals the answer limit, so a silent portal can end either as a
        // Timeout error or through mLimit. finish keeps only the first.
        auto* watcher = new QDBusPendingCallWatcher(mBus.asyncCall(call, answerLimitMs), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            const QDBusPendingReply<QDBusObjectPath> reply = *call;
            if (reply.isError()) {
                qCWarning(logScanner).noquote()
                    << "The screenshot portal did not take the request:" << reply.error().name()
                    << reply.error().message();
                // Nobody there to ask, or a portal without the screenshot service; any other
                // error is the portal's own refusal.
                const QDBusError::ErrorType type = reply.error().type();
                // These error types mean no portal handled the call. The user then gets NoPortal's
                // install advice rather than a refusal.
                const bool absent = type == QDBusError::ServiceUnknown || type == QDBusError::UnknownObject ||
                                    type == QDBusError::UnknownInterface ||
                                    type == QDBusError::UnknownMethod || type == QDBusError::NoReply ||
                                    type == QDBusError::Timeout || type == QDBusError::Disconnected;
                finish({}, absent ? NoPortal
                                  : QStringLiteral("The desktop's screenshot service refused the request: %1")
                                        .arg(reply.error().message()));
                return;
            }
            // Portals before version 0.9 choose the path themselves.
            const QString handle = reply.value().path();
            // listen drops the earlier subscription first, so only the returned path stays
            // subscribed.
            if (handle != mHandle)
                listen(handle);
        });
        mLimit.setSingleShot(true);
        // Seconds are whole: 120000 ms reads as 120 and 2500 as 2.
        connect(&mLimit, &QTimer::timeout, this, [this, answerLimitMs] {
            finish({}, QStringLiteral("The desktop's screenshot service did not answer within %1 seconds.")
                           .arg(answerLimitMs / 1000));
        });
        mLimit.start(answerLimitMs);
    }

    // Unsubscribes so that a later Response on this path is not delivered to a deleted object.
    ~PortalScreenshot() override { stopListening(); }

private slots:
    // QtDBus calls this for the Request's Response signal. Response codes other than 0 and 1 count
    // as refusals.
    void onResponse(uint response, const QVariantMap& results) {
        if (response == ResponseCancelled) {
            finish({}, QStringLiteral("The screenshot was cancelled."));
            return;
        }
        if (response != ResponseSuccess) {
            finish({}, QStringLiteral("The desktop refused to take a screenshot."));
            return;
        }
        const QUrl uri(results.value(QStringLiteral("uri")).toString());
        // Only a file: URI is read. Any other scheme, or a missing uri, leaves file empty and ends
        // in the read failure.
        const QString file = uri.isLocalFile() ? uri.toLocalFile() : QString();
        QImageReader reader(file);
        // Applies the file's orientation metadata to the picture.
        reader.setAutoTransform(true);
        const QImage picture = file.isEmpty() ? QImage() : reader.read();
        if (picture.isNull()) {
            qCWarning(logScanner).noquote() << "The screenshot portal answered" << uri.toString()
                                            << "which could not be read:" << reader.errorString();
            finish({}, QStringLiteral("The desktop's screenshot could not be read."));
            return;
        }
        finish({picture}, {});
    }

private:
    void listen(const QString& handle) {
        stopListening();
        mHandle = handle;
        mBus.connect(PortalService, mHandle, RequestInterface, QStringLiteral("Response"), this,
                     SLOT(onResponse(uint, QVariantMap)));
    }
    void stopListening() {
        if (!mHandle.isEmpty())
            mBus.disconnect(PortalService, mHandle, RequestInterface, QStringLiteral("Response"), this,
                            SLOT(onResponse(uint, QVariantMap)));
        mHandle.clear();
    }
    void finish(const QList<QImage>& pictures, const QString& failure) {
        // mDone is emptied on the first finish, so later answers, timeouts or errors do nothing.
        if (!mDone)
            return;
        mLimit.stop();
        stopListening();
        // Reported from the event loop: Start may still be running, and the receiver may delete us.
        QTimer::singleShot(
            0, this, [done = std::exchange(mDone, nullptr), pictures, failure] { done(pictures, failure); });
    }

    Done mDone;
    // An unnamed connection, which Start replaces with the session bus.
    QDBusConnection mBus{QString()};
    QString mHandle;
    QTimer mLimit;
};

struct ScreenCapture::Request {
    std::unique_ptr<PortalScreenshot> Portal;
};

ScreenCapture::ScreenCapture(QObject* parent) : QObject(parent), mRequest(std::make_unique<Request>()) {}
ScreenCapture::~ScreenCapture() = default;

const char* ScreenCapture::Method() {
    return onWayland() ? "portal" : "screens";
}

void ScreenCapture::Start(int answerLimitMs) {
    if (onWayland()) {
        // A second Start replaces the previous request. Destroying it unsubscribes it and drops
        // any report not yet delivered.
        mRequest->Portal =
            std::make_unique<PortalScreenshot>([this](const QList<QImage>& pictures, const QString& failure) {
                if (failure.isEmpty())
                    emit Captured(pictures);
                else
                    emit Failed(failure);
            });
        mRequest->Portal->Start(answerLimitMs);
        return;
    }
    // X11 lets any client read the screen.
    QTimer::singleShot(0, this, [this] {
        QList<QImage> pictures;
        for (QScreen* screen : QGuiApplication::screens()) {
            // Window id 0 grabs the whole screen. A screen that gives a null picture is skipped
            // without failing the others.
            const QImage picture = screen->grabWindow(0).toImage();
            if (!picture.isNull())
                pictures.append(picture);
        }
        if (pictures.isEmpty())
            emit Failed(QStringLiteral("This desktop did not let the application read the screen."));
        else
            emit Captured(pictures);
    });
}

} // namespace TessavinBundle::Platform

#include "screen_capture_linux.moc"
