/*
 * Decides the engine's camera, microphone and screen requests. MediaPermissions refuses origins
 * outside the site at once and queues the rest, to be answered later from the event loop. For each
 * queued request it looks up every device's remembered answer in MediaAnswers, which reads the
 * settings store while it is open and its own list otherwise. One remembered refusal refuses the
 * whole request. Devices never answered lead to a single MediaQuestion, whose answer is remembered
 * for just those devices. The question goes to a presenter installed through PresenterOverride, or
 * otherwise to a modal message box.
 */
#include "bundle/media_permissions.h"

#include <algorithm>

#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include "bridge/site_origin.h"
#include "core/log.h"
#include "settings/settings_store.h"

namespace TessavinBundle {

namespace {

// The one presenter for the whole process, empty unless a PresenterOverride is alive; as a
// function-local static it exists before any override writes to it.
MediaQuestion::Presenter& installedPresenter() {
    static MediaQuestion::Presenter presenter;
    return presenter;
}

// The devices in enum order; Forget walks this list to clear each stored answer, so a device left
// out here keeps its stored answer through a reset.
constexpr MediaDevice AllDevices[] = {MediaDevice::Camera, MediaDevice::Microphone, MediaDevice::Screen,
                                      MediaDevice::ScreenSound};

// The name of the remembered answer in the host's settings.
QString settingName(MediaDevice device) {
    switch (device) {
    case MediaDevice::Camera:
        return QStringLiteral("mediaPermission.camera");
    case MediaDevice::Microphone:
        return QStringLiteral("mediaPermission.microphone");
    case MediaDevice::Screen:
        return QStringLiteral("mediaPermission.screen");
    case MediaDevice::ScreenSound:
        return QStringLiteral("mediaPermission.screenSound");
    }
    return {};
}

// The only two stored values that count; any other stored text, or none, reads as no answer in
// Remembered.
const QString Allowed = QStringLiteral("allowed");
const QString Refused = QStringLiteral("refused");

QString deviceText(MediaDevice device) {
    switch (device) {
    case MediaDevice::Camera:
        return QObject::tr("your camera");
    case MediaDevice::Microphone:
        return QObject::tr("your microphone");
    case MediaDevice::Screen:
        return QObject::tr("your screen");
    case MediaDevice::ScreenSound:
        return QObject::tr("the sound your computer plays");
    }
    return {};
}

} // namespace

QString MediaQuestion::Text() const {
    QStringList parts;
    for (MediaDevice device : Devices)
        parts << deviceText(device);
    // The last device is split off so the list reads as a sentence: [camera, microphone, screen]
    // gives "your camera, your microphone and your screen"; one device gives just its own text,
    // and none gives an empty list.
    const QString last = parts.isEmpty() ? QString() : parts.takeLast();
    const QString list =
        parts.isEmpty() ? last : parts.join(QStringLiteral(", ")) + QObject::tr(" and ") + last;
    return QObject::tr("%1 wants to use %2.").arg(Application, list);
}

bool MediaQuestion::Ask(QWidget* parent) const {
    const Presenter& presenter = installedPresenter();
    // An installed presenter replaces the message box entirely, and parent then goes unused.
    return presenter ? presenter(*this) : ShowQuestion(parent);
}

bool MediaQuestion::ShowQuestion(QWidget* parent) const {
    QMessageBox box(parent);
    box.setWindowModality(Qt::ApplicationModal);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(Application);
    box.setTextFormat(Qt::PlainText);
    box.setText(Text());
    box.setInformativeText(
        QObject::tr("Asked by %1. The answer is remembered until the application is told to forget it.")
            .arg(Origin));
    QPushButton* allow = box.addButton(QObject::tr("Allow"), QMessageBox::AcceptRole);
    QPushButton* refuse = box.addButton(QObject::tr("Don't Allow"), QMessageBox::RejectRole);
    // Refuse is both the default and the escape button, so Enter, Escape and closing the box all
    // count as a refusal; only a click on Allow returns true.
    box.setDefaultButton(refuse);
    box.setEscapeButton(refuse);
    box.exec();
    return box.clickedButton() == allow;
}

// Swaps the new presenter in and keeps the one it replaced, so nested overrides restore one
// another in reverse order as they are destroyed.
MediaQuestion::PresenterOverride::PresenterOverride(Presenter presenter)
    : mPrevious(std::exchange(installedPresenter(), std::move(presenter))) {}

MediaQuestion::PresenterOverride::~PresenterOverride() {
    installedPresenter() = std::move(mPrevious);
}

// The combined features map to two devices each, so one engine request can need answers about two
// devices.
std::vector<MediaDevice> MediaPermissions::DevicesOf(QWebEnginePage::Feature feature) {
    switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
        return {MediaDevice::Microphone};
    case QWebEnginePage::MediaVideoCapture:
        return {MediaDevice::Camera};
    case QWebEnginePage::MediaAudioVideoCapture:
        return {MediaDevice::Camera, MediaDevice::Microphone};
    case QWebEnginePage::DesktopVideoCapture:
        return {MediaDevice::Screen};
    case QWebEnginePage::DesktopAudioVideoCapture:
        return {MediaDevice::Screen, MediaDevice::ScreenSound};
    default:
        return {};
    }
}

MediaPermissions::MediaPermissions(QWebEnginePage& page, const QUrl& site, MediaAnswers& answers,
                                   QString application, QWidget* window)
    : QObject(&page), mPage(page), mSite(site), mAnswers(answers), mApplication(std::move(application)),
      mWindow(window) {
    // As the page's child, this object and its connection go away together with the page.
    connect(&page, &QWebEnginePage::featurePermissionRequested, this, &MediaPermissions::onRequested);
}

void MediaPermissions::onRequested(const QUrl& origin, QWebEnginePage::Feature feature) {
    // Notifications, location and the rest are not this object's to decide.
    if (DevicesOf(feature).empty())
        return;
    // Requests from outside the site are refused at once, and nothing is remembered for them.
    if (!IsInsideSite(origin, mSite)) {
        qCInfo(logBundle).noquote() << "Refused the camera, microphone or screen to" << origin.toString()
                                    << "(not the application's site)";
        mPage.setFeaturePermission(origin, feature, QWebEnginePage::PermissionDeniedByUser);
        return;
    }
    // Requests queue in arrival order. A call is posted only while no question is up. A question
    // already on screen drains the queue itself once it returns. Extra posted calls find the queue
    // empty and do nothing.
    mWaiting.push_back({origin, feature});
    // The question turns an event loop: not inside the engine's call.
    if (!mAsking)
        QMetaObject::invokeMethod(this, &MediaPermissions::answerWaiting, Qt::QueuedConnection);
}

void MediaPermissions::answerWaiting() {
    // A posted call can be delivered inside the question's own event loop; it leaves the queue to
    // the loop that is already running further down the stack.
    if (mAsking)
        return;
    while (!mWaiting.empty()) {
        // The request is taken off the queue before any question, so one that arrives during the
        // question waits behind it and is never answered twice.
        const Request request = mWaiting.front();
        mWaiting.pop_front();
        const std::vector<MediaDevice> devices = DevicesOf(request.Feature);
        bool refused = false;
        // Example: camera remembered as allowed and microphone unknown, for
        // MediaAudioVideoCapture. The question names both devices, but only the microphone's
        // answer is stored.
        std::vector<MediaDevice> unknown;
        for (MediaDevice device : devices) {
            const std::optional<bool> answer = mAnswers.Remembered(device);
            if (!answer)
                unknown.push_back(device);
            else if (!*answer)
                refused = true;
        }
        bool allowed = !refused;
        if (!refused && !unknown.empty()) {
            mAsking = true;
            // The QPointer turns null when the nested event loop deletes this object; the rest of
            // the queue then goes with it.
            const QPointer<MediaPermissions> alive(this);
            allowed = MediaQuestion{mApplication, SiteOrigin(request.Origin), devices}.Ask(mWindow);
            // The window may have closed, and its page gone, while the question was up.
            if (!alive)
                return;
            // Cleared before remembering; the loop then goes on with any request that was queued
            // while the question was up.
            mAsking = false;
            // Only the devices that had no answer take this one; a device that was already allowed
            // keeps its stored answer.
            for (MediaDevice device : unknown)
                mAnswers.Remember(device, allowed);
        }
        // Each dequeued request is answered. It is granted only when nothing was refused and any
        // question that was put was allowed.
        mPage.setFeaturePermission(request.Origin, request.Feature,
                                   allowed ? QWebEnginePage::PermissionGrantedByUser
                                           : QWebEnginePage::PermissionDeniedByUser);
    }
}

std::optional<bool> MediaAnswers::Remembered(MediaDevice device) const {
    // While the store is open it is the only source: this object's list is not read, so an answer
    // kept only in the list is not seen here.
    if (mStore && mStore->IsOpen()) {
        const std::optional<QString> stored = mStore->HostSetting(settingName(device));
        if (stored == Allowed)
            return true;
        if (stored == Refused)
            return false;
        return std::nullopt;
    }
    // With no open store, the answer kept in this object's list for the device, if there is one.
    const auto answer = std::find_if(mAnswers.cbegin(), mAnswers.cend(),
                                     [device](const auto& entry) { return entry.first == device; });
    return answer == mAnswers.cend() ? std::nullopt : std::optional<bool>(answer->second);
}

void MediaAnswers::Remember(MediaDevice device, bool allowed) {
    // Drops any earlier entry first, so the list holds at most one answer per device; the store is
    // written whenever one is set.
    std::erase_if(mAnswers, [device](const auto& entry) { return entry.first == device; });
    mAnswers.emplace_back(device, allowed);
    if (mStore)
        mStore->SetHostSetting(settingName(device), allowed ? Allowed : Refused);
}

void MediaAnswers::Forget() {
    mAnswers.clear();
    if (!mStore)
        return;
    // Writes no value for each of the four device settings, which Remembered then reads as
    // unanswered.
    for (MediaDevice device : AllDevices)
        mStore->SetHostSetting(settingName(device), std::nullopt);
}

} // namespace TessavinBundle
