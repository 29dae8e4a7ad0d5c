#include "platform/assistive_technology.h"

#include <functional>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QVariantMap>

#include "core/log.h"

namespace TessavinBundle::Platform {

namespace {
const QString BusService = QStringLiteral("org.a11y.Bus");
const QString BusPath = QStringLiteral("/org/a11y/bus");
const QString StatusInterface = QStringLiteral("org.a11y.Status");
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
// The first window waits on this answer; the bus's launcher answers in milliseconds when it runs.
constexpr int StatusTimeoutMs = 500;

// Either property on means a client of the accessibility bus wants the applications' trees:
// ScreenReaderEnabled for screen readers, IsEnabled for every other kind (as toolkits read them).
bool activeIn(const QVariantMap& properties) {
    const auto on = [&](const char* name) {
        QVariant value = properties.value(QLatin1String(name));
        if (value.userType() == qMetaTypeId<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        return value.toBool();
    };
    return on("IsEnabled") || on("ScreenReaderEnabled");
}
} // namespace

// Receives the status's PropertiesChanged signal (a slot is needed for QtDBus) and the bus's
// launcher coming and going.
class AccessibilityBusWatcher : public QObject {
    Q_OBJECT
public:
    using Answer = std::function<void(bool)>;
    explicit AccessibilityBusWatcher(Answer answer) : mAnswer(std::move(answer)) {}

    void Start() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        if (!bus.connect(BusService, BusPath, PropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                         SLOT(onPropertiesChanged(QString, QVariantMap, QStringList))))
            qCWarning(logBundle).noquote()
                << "Cannot follow the accessibility bus's status:" << bus.lastError().message();
        mService.setConnection(bus);
        mService.addWatchedService(BusService);
        mService.setWatchMode(QDBusServiceWatcher::WatchForRegistration |
                              QDBusServiceWatcher::WatchForUnregistration);
        connect(&mService, &QDBusServiceWatcher::serviceRegistered, this, [this] { read(); });
        connect(&mService, &QDBusServiceWatcher::serviceUnregistered, this, [this] { mAnswer(false); });
        read();
    }

private slots:
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
        if (interface != StatusInterface)
            return;
        if (changed.contains(QStringLiteral("IsEnabled")) ||
            changed.contains(QStringLiteral("ScreenReaderEnabled")))
            read(); // one property's change says nothing of the other's value
    }

private:
    void read() {
        QDBusMessage call = QDBusMessage::createMethodCall(BusService, BusPath, PropertiesInterface,
                                                           QStringLiteral("GetAll"));
        call << StatusInterface;
        // A desktop without assistive technology may have the launcher installed but not running:
        // asking must not start it.
        call.setAutoStartService(false);
        const QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, StatusTimeoutMs);
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
            if (answer.errorName() != QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") &&
                answer.errorName() != QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
                qCInfo(logBundle).noquote()
                    << "The accessibility bus did not answer:" << answer.errorMessage();
            mAnswer(false);
            return;
        }
        mAnswer(activeIn(qdbus_cast<QVariantMap>(answer.arguments().constFirst())));
    }

    Answer mAnswer;
    QDBusServiceWatcher mService;
};

struct AssistiveTechnology::Watcher : AccessibilityBusWatcher {
    using AccessibilityBusWatcher::AccessibilityBusWatcher;
};

AssistiveTechnology::AssistiveTechnology(QObject* parent)
    : QObject(parent), mWatcher(std::make_unique<Watcher>([this](bool active) { update(active); })) {
    mWatcher->Start();
    reportFirstState();
}

AssistiveTechnology::~AssistiveTechnology() = default;

} // namespace TessavinBundle::Platform

#include "assistive_technology_linux.moc"
