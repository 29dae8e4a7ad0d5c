#pragma once
// The file channel's listening socket and the threads behind it: the accepting thread admits a
// connection (the user's own, within the caps in all and per address) and gives it a thread of
// its own; the watchdog thread shuts down connections whose wait has run out. The window's
// thread only starts and stops it. Private to the library, as Asio's headers are.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <QString>

#include "files/channel/connection_watch.h"

namespace TessavinBundle {

class ChannelListener {
public:
    using Socket = boost::asio::ip::tcp::socket;
    // Serves one connection, on the connection's thread, until it ends or stopping turns true.
    using Serve =
        std::function<void(Socket& socket, ConnectionWatch& watch, const std::atomic<bool>& stopping)>;

    // Listens on 127.0.0.1 at once, at a port the system draws; throws BundleError when no port
    // can be had. Accepts nothing until Start.
    ChannelListener();
    ~ChannelListener();
    ChannelListener(const ChannelListener&) = delete;
    ChannelListener& operator=(const ChannelListener&) = delete;

    quint16 Port() const { return mPort; }
    void Start(Serve serve);
    // Ends the accepting, the watchdog and every connection, and waits for their threads. The
    // parts a connection uses may go once it has returned.
    void Stop();

private:
    struct Connection {
        std::shared_ptr<Socket> Connected;
        // The other end's address: the connections of one are capped, so that one holding many
        // leaves room for the page's.
        std::string Peer;
        std::shared_ptr<ConnectionWatch> Watched;
        std::thread Thread;
    };

    void accept();
    void adopt(int descriptor);
    // Whether a connection just accepted may be served; says why not in the log.
    bool admit(Socket& socket, const std::string& peer);
    // Refusals reach the log at most once a RefusalLogInterval, with how many there were since:
    // a flood of connections makes no flood of lines. Only the accepting thread logs them.
    void logRefusal(const QString& why);
    void reapFinished();
    void watch();

    // The sockets' executor, never run: every call on a socket blocks its own thread.
    boost::asio::io_context mContext;
    int mListener = -1;
    quint16 mPort = 0;
    Serve mServe;
    std::atomic<bool> mStopping{false};
    std::thread mAccepting;
    std::thread mWatchdog;

    std::mutex mConnectionsLock;
    std::condition_variable mWatchWake;
    std::list<Connection> mConnections;

    std::optional<std::chrono::steady_clock::time_point> mRefusalLogged;
    int mRefusalsUnlogged = 0;
};

} // namespace TessavinBundle
