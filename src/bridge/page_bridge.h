#pragma once
// The script-to-native door of the viewer: a global TessavinBundle.request(method, ...args) in
// the main frame of the child's pages, carried over a QWebChannel. The channel is installed
// only while the page's main frame is on the child's site, and every request is checked again
// on arrival. Requests are handled one at a time: one that arrives while another is still being
// handled (a dialog is open) waits for it. A long argument 0 (a file's content) comes in
// pieces, so that no single message of the web channel has to carry it whole.

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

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

    // How long a text the page sends whole; a longer argument 0 comes in pieces of this many
    // UTF-16 units.
    static constexpr int PieceLength = 1 << 20;
    // Pieces of one request beyond this many bytes are dropped, and so is the request.
    static constexpr qsizetype MaxAssembledBytes = qsizetype(2) << 30;

    PageBridge(QWebEnginePage* page, const QUrl& site, Handler handler);
    ~PageBridge() override;

    // The script the page receives for this site.
    static QString PageScript(const QUrl& site);

    // True while a request is being handled (a dialog of it may be turning the event loop).
    bool IsHandling() const { return mBusy; }

    // The room to make for an assembled argument the page says is totalLength UTF-16 units
    // long; nothing when that is no whole number from 0 to MaxAssembledBytes.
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
    void appendPiece(const QString& piece, double totalLength);
    void dropPieces(const char* why);
    void receiveAssembled(const QString& method, const QJsonArray& arguments);

    QPointer<QWebEnginePage> mPage;
    QUrl mSite;
    Handler mHandler;
    QWebChannel* mChannel = nullptr;
    PageBridgeEndpoint* mEndpoint = nullptr;
    bool mInstalled = false;
    bool mBusy = false;
    struct Waiting {
        QString Method;
        QJsonArray Arguments;
        std::optional<std::string> LongFirst;
    };
    std::deque<Waiting> mWaiting;
    // Argument 0 of the next assembled request, as far as its pieces have come.
    std::string mPieces;
    bool mPiecesOverflowed = false;
};

// The object the page's script talks to.
class PageBridgeEndpoint : public QObject {
    Q_OBJECT
public:
    explicit PageBridgeEndpoint(PageBridge* bridge) : QObject(bridge), mBridge(bridge) {}
    // Always answers the empty text, once the request has been handled.
    Q_INVOKABLE QString request(const QString& method, const QJsonArray& arguments);
    // One piece of the next request's argument 0; totalLength is the whole text's length in
    // UTF-16 units, for the first piece to make room.
    Q_INVOKABLE QString appendPiece(const QString& piece, double totalLength);
    // A request whose argument 0 is the pieces sent before it.
    Q_INVOKABLE QString requestAssembled(const QString& method, const QJsonArray& arguments);

private:
    PageBridge* mBridge;
};

} // namespace TessavinBundle
