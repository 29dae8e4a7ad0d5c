#pragma once
// The script-to-native door of the viewer: a global TessavinBundle.request(method, ...args) in
// the main frame of the child's pages, carried over a QWebChannel. The channel is installed
// only while the page's main frame is on the child's site, and every request is checked again
// on arrival. Requests are handled one at a time: one that arrives while another is still being
// handled (a dialog is open) waits for it.

#include <deque>
#include <functional>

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
    // Receives a request: the method name and the arguments, as the page gave them.
    using Handler = std::function<void(const QString& method, const QJsonArray& arguments)>;

    PageBridge(QWebEnginePage* page, const QUrl& site, Handler handler);
    ~PageBridge() override;

    // The script the page receives for this site.
    static QString PageScript(const QUrl& site);

private:
    friend class PageBridgeEndpoint;
    void onUrlChanged(const QUrl& url);
    void receive(const QString& method, const QJsonArray& arguments);

    QPointer<QWebEnginePage> mPage;
    QUrl mSite;
    Handler mHandler;
    QWebChannel* mChannel = nullptr;
    PageBridgeEndpoint* mEndpoint = nullptr;
    bool mInstalled = false;
    bool mBusy = false;
    std::deque<std::pair<QString, QJsonArray>> mWaiting;
};

// The object the page's script talks to.
class PageBridgeEndpoint : public QObject {
    Q_OBJECT
public:
    explicit PageBridgeEndpoint(PageBridge* bridge) : QObject(bridge), mBridge(bridge) {}
    // Always answers the empty text, once the request has been handled.
    Q_INVOKABLE QString request(const QString& method, const QJsonArray& arguments);

private:
    PageBridge* mBridge;
};

} // namespace TessavinBundle
