#pragma once
// The page's camera, microphone and screen: the site's own pages are asked about once, with a
// question that names the application, and the answer is remembered in the settings database
// (in the host's own table, out of the page's reach) for each device; every other origin is
// refused without a question. The page may make the host forget the answers (the next request
// asks again: internal_mediaPermissionReset, media_methods.h). Questions go through
// MediaQuestion::Ask, which tests answer.

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>

class QWidget;

namespace TessavinBundle {

class SettingsStore;

// What a request may use. A request for camera and microphone together is two of them.
enum class MediaDevice { Camera, Microphone, Screen, ScreenSound };

// The question put to the user before a page may use devices.
struct MediaQuestion {
    // The application's name: the question's title, and who asks in its text.
    QString Application;
    // The origin of the page that asks, as a browser writes it.
    QString Origin;
    std::vector<MediaDevice> Devices;

    // "<Application> wants to use your camera and your microphone."
    QString Text() const;

    // Waits for the answer: true when the user allows it. Goes to the installed presenter when
    // there is one, otherwise to ShowQuestion.
    bool Ask(QWidget* parent) const;
    // The real question: a message box, modal to the application, with "Allow" and "Don't Allow"
    // (the default: Escape and closing the box refuse).
    bool ShowQuestion(QWidget* parent) const;

    // Replaces how questions are put, for tests.
    using Presenter = std::function<bool(const MediaQuestion&)>;
    class PresenterOverride {
    public:
        explicit PresenterOverride(Presenter presenter);
        ~PresenterOverride();
        PresenterOverride(const PresenterOverride&) = delete;
        PresenterOverride& operator=(const PresenterOverride&) = delete;

    private:
        Presenter mPrevious;
    };
};

// The user's answers about the devices, one for each: kept in the settings database (the host's
// own table) while it is open, and otherwise for as long as this object lives.
class MediaAnswers {
public:
    explicit MediaAnswers(SettingsStore* store = nullptr) : mStore(store) {}

    // The store that keeps the answers from now on; null: none.
    void UseStore(SettingsStore* store) { mStore = store; }

    std::optional<bool> Remembered(MediaDevice device) const;
    void Remember(MediaDevice device, bool allowed);
    // Forgets every answer, in the settings database too.
    void Forget();

private:
    SettingsStore* mStore;
    std::vector<std::pair<MediaDevice, bool>> mAnswers;
};

class MediaPermissions : public QObject {
    Q_OBJECT
public:
    // The devices a feature of the engine asks for; empty for a feature that is not about them.
    static std::vector<MediaDevice> DevicesOf(QWebEnginePage::Feature feature);

    // page: the viewer's page, showing the pages of site; answers: the user's answers, which
    // must outlive this; application: the name the question gives; window: what the question is
    // modal over. Lives as long as page (its child).
    MediaPermissions(QWebEnginePage& page, const QUrl& site, MediaAnswers& answers, QString application,
                     QWidget* window);

private:
    struct Request {
        QUrl Origin;
        QWebEnginePage::Feature Feature;
    };
    void onRequested(const QUrl& origin, QWebEnginePage::Feature feature);
    // Answers the waiting requests in order, asking where nothing is remembered yet.
    void answerWaiting();

    QWebEnginePage& mPage;
    QUrl mSite;
    MediaAnswers& mAnswers;
    QString mApplication;
    QPointer<QWidget> mWindow;
    std::deque<Request> mWaiting;
    // A question is on screen: requests that come meanwhile wait for its answer.
    bool mAsking = false;
};

} // namespace TessavinBundle
