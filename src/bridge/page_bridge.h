#pragma once
// The script-to-native door of the viewer: a global TessavinBundle.request(method, ...args) in
// the main frame of the child's pages, carried over a QWebChannel. The channel is installed
// only while the page's main frame is on the child's site, and every request is checked again
// on arrival. Requests are handled one at a time: one that arrives while another is still being
// handled (a dialog is open) waits for it. A long argument 0 (a file's content) does not come
// with its request: the bridge takes it from the page in pieces, as plain texts that the web
// channel would otherwise write out and parse again as JSON, and handles the request once the
// whole text is in.

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>

class QWebChannel;
class QWebEnginePage;

namespace TessavinBundle {

class PageBridgeEndpoint;

class PageBridge : public QObject {
    Q_OBJECT
public:
    // Receives a request: the method name and the arguments, as the page gave them. longFirst is
    // argument 0 as UTF-8 text when it came in pieces (else null); the handler may consume it.
    using Handler =
        std::function<void(const QString& method, const QJsonArray& arguments, std::string* longFirst)>;

    // How long a text the page sends whole; a longer argument 0 is taken in pieces of this many
    // UTF-16 units.
    static constexpr int PieceLength = 1 << 20;
    // How many pieces are asked for at once: enough to keep the page and the host both busy,
    // few enough that the pieces on their way take little memory.
    static constexpr int PiecesInFlight = 4;
    // A long argument beyond this many bytes is dropped, and so is its request.
    static constexpr qsizetype MaxAssembledBytes = qsizetype(2) << 30;

    PageBridge(QWebEnginePage* page, const QUrl& site, Handler handler);
    ~PageBridge() override;

    // The script the page receives for this site; takePiece names its offer of long texts.
    static QString PageScript(const QUrl& site, const QString& takePiece);

    // Whether a page's auth token (what it writes in place of a method name) passes the check
    // every request passes.
    using Authenticates = std::function<bool(const QString& token)>;

    // What the page's TessavinBundle.fileChannel(token) receives straight from the host (never
    // through the child): JSON text such as {"origin", "secret"} of the file channel, handed only
    // for a token that authenticates passes. Without an offer, or for any other token, the page
    // receives null.
    void SetFileChannelOffer(std::function<QString()> offer, Authenticates authenticates) {
        mFileChannelOffer = std::move(offer);
        mAuthenticates = std::move(authenticates);
    }

    // True while a request is being handled (a dialog of it may be turning the event loop).
    bool IsHandling() const { return mBusy; }

    // The room to make for a long argument the page says is totalLength UTF-16 units long;
    // nothing when that is no whole number from 0 to MaxAssembledBytes.
    static std::optional<qsizetype> PieceReservation(double totalLength);

signals:
    // The request being handled, and every one that waited for it, are done.
    void Idle();

private:
    friend class PageBridgeEndpoint;
    void onUrlChanged(const QUrl& url);
    // A page that is not on the site is refused, with a log line.
    bool fromSite() const;
    void receive(const QString& method, const QJsonArray& arguments, std::optional<std::string> longFirst);
    void handleWaiting();
    void handleWaitingSoon();
    // Starts taking the long argument 0 of a request from the page.
    void receiveLong(const QString& method, const QJsonArray& arguments, double totalLength);
    void askForPiece();
    void takePiece(quint64 pull, const QVariant& piece);
    // Tells the page that the bridge is done with its text, which the page then lets go.
    void releaseLong();
    void dropLong(const char* why);

    QString fileChannelOffer(const QString& token) const;

    QPointer<QWebEnginePage> mPage;
    QUrl mSite;
    Handler mHandler;
    std::function<QString()> mFileChannelOffer;
    Authenticates mAuthenticates;
    QWebChannel* mChannel = nullptr;
    PageBridgeEndpoint* mEndpoint = nullptr;
    bool mInstalled = false;
    bool mBusy = false;
    struct Waiting {
        QString Method;
        QJsonArray Arguments;
        std::optional<std::string> LongFirst;
        // The page waits for this request's long argument to be let go of: only once the
        // request has been handled, as the channel's own requests answer.
        bool ReleaseLong = false;
    };
    std::deque<Waiting> mWaiting;
    // The name under which the page's script offers the pieces of a long argument; random, so
    // that no other script of the page takes it for its own.
    QString mTakePiece;
    // The request whose long argument 0 is being taken, as far as its pieces have come. Pull
    // numbers tell the answers to an earlier one (or another page's) from this one's.
    struct Long {
        quint64 Pull = 0;
        QString Method;
        QJsonArray Arguments;
        qsizetype Length = 0; // UTF-16 units, as the page said
        qsizetype Received = 0;
        int Asked = 0; // pieces asked for and not yet answered
        int Pieces = 0;
        QElapsedTimer Clock;
        std::string Text;
    };
    std::optional<Long> mLong;
    quint64 mPulls = 0;
};

// The object the page's script talks to.
class PageBridgeEndpoint : public QObject {
    Q_OBJECT
public:
    explicit PageBridgeEndpoint(PageBridge* bridge) : QObject(bridge), mBridge(bridge) {}
    // Always answers the empty text, once the request has been handled.
    Q_INVOKABLE QString request(const QString& method, const QJsonArray& arguments);
    // A request whose argument 0, totalLength UTF-16 units long, the bridge takes from the page
    // in pieces; its place in arguments holds nothing of use.
    Q_INVOKABLE QString requestLong(const QString& method, const QJsonArray& arguments, double totalLength);
    // The file channel's offer for a page of the site that gives a valid auth token, or the
    // empty text.
    Q_INVOKABLE QString fileChannel(const QString& token);

private:
    PageBridge* mBridge;
};

} // namespace TessavinBundle
