/*
 * Owns the loopback listening socket and three kinds of thread: one accepts and admits
 * connections, one per connection runs the Serve callback, and a watchdog shuts down sockets whose
 * ConnectionWatch has run out. mConnections, under mConnectionsLock, is shared by the accepting
 * thread, the watchdog and Stop; finished entries are joined and dropped when the next connection
 * arrives. Start must follow construction for anything to be served, and Stop undoes it in the
 * order that unblocks each thread.
 */
#include "files/channel/channel_listener.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/log.h"
#include "files/channel_fields.h"
#include "platform/loopback_socket.h"
#include "platform/peer_user.h"

namespace TessavinBundle {

namespace {

using tcp = boost::asio::ip::tcp;

// How often the watchdog looks for connections whose wait has run out, while there are any.
constexpr auto WatchTick = std::chrono::seconds(1);
// Refused connections are logged at most once in this long.
constexpr auto RefusalLogInterval = std::chrono::seconds(1);
// How long a failed accept (no descriptors left) waits before the next, rather than spinning.
constexpr auto AcceptBackOff = std::chrono::milliseconds(100);

} // namespace

ChannelListener::ChannelListener() {
    mListener = Platform::ListenOnLoopback();
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    // A listener whose port cannot be read counts as none; errno is kept before close can change
    // it.
    if (mListener < 0 || ::getsockname(mListener, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        const int error = errno;
        if (mListener >= 0)
            ::close(mListener);
        throw BundleError(QStringLiteral("The file channel could not listen on 127.0.0.1: %1")
                              .arg(QString::fromLocal8Bit(std::strerror(error))));
    }
    mPort = ntohs(bound.sin_port);
}

ChannelListener::~ChannelListener() {
    Stop();
}

void ChannelListener::Start(Serve serve) {
    mServe = std::move(serve);
    mAccepting = std::thread([this] { accept(); });
    mWatchdog = std::thread([this] { watch(); });
}

void ChannelListener::Stop() {
    if (mListener < 0)
        return;
    // Set before the shutdown so that the accept it wakes returns instead of looping.
    mStopping = true;
    // Wakes the blocked accept; then the watchdog; then every connection's blocked read or write.
    ::shutdown(mListener, SHUT_RDWR);
    if (mAccepting.joinable())
        mAccepting.join();
    ::close(mListener);
    mListener = -1;
    {
        const std::lock_guard guard(mConnectionsLock);
        // Notified under the lock, so the watchdog cannot miss it between checking mStopping and
        // starting to wait.
        mWatchWake.notify_all();
    }
    if (mWatchdog.joinable())
        mWatchdog.join();
    std::list<Connection> connections;
    {
        const std::lock_guard guard(mConnectionsLock);
        connections.swap(mConnections);
    }
    for (auto& connection : connections)
        ::shutdown(connection.Connected->native_handle(), SHUT_RDWR);
    for (auto& connection : connections)
        connection.Thread.join();
}

void ChannelListener::accept() {
    for (;;) {
        const int descriptor = Platform::AcceptConnection(mListener);
        if (mStopping) {
            if (descriptor >= 0)
                ::close(descriptor);
            return;
        }
        if (descriptor < 0) {
            const int error = errno;
            // These mean the listening socket is gone; running out of descriptors or memory waits
            // AcceptBackOff, and other failures retry at once.
            if (error == EINVAL || error == EBADF || error == ENOTSOCK)
                return;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                std::this_thread::sleep_for(AcceptBackOff);
            continue;
        }
        adopt(descriptor);
    }
}

void ChannelListener::adopt(int descriptor) {
    auto socket = std::make_shared<Socket>(mContext);
    boost::system::error_code error;
    socket->assign(tcp::v4(), descriptor, error);
    // The socket took no ownership, so the descriptor is closed here; on the returns after this,
    // dropping the shared_ptr closes it.
    if (error) {
        ::close(descriptor);
        return;
    }
    // Cleared before admit counts, so finished connections hold no place.
    reapFinished();
    const auto remote = socket->remote_endpoint(error);
    if (error)
        return;
    const std::string peer = remote.address().to_string();
    if (!admit(*socket, peer))
        return;
    auto watched = std::make_shared<ConnectionWatch>();
    // The connection's first wait, for its request head, counts from now.
    watched->Within(ChannelFields::HeaderSeconds);
    std::thread thread([this, socket, watched] {
        mServe(*socket, *watched, mStopping);
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        // Set last, after Serve and the shutdown, so reapFinished only joins a thread that is
        // ending.
        watched->Finish();
    });
    const std::lock_guard guard(mConnectionsLock);
    mConnections.push_back({socket, peer, watched, std::move(thread)});
    mWatchWake.notify_all();
}

bool ChannelListener::admit(Socket& socket, const std::string& peer) {
    const QString from = QString::fromStdString(peer);
    // Another local user's program has no business here, secret or not; nor has one whose
    // socket the system's table does not show exactly once.
    const Platform::PeerOwner owner = Platform::LoopbackPeerOwner(int(socket.native_handle()));
    // A peer of another user and one whose owner is NotFound are refused; any other Kind passes.
    if (owner.Kind == Platform::PeerOwner::Found && owner.User != Platform::ProcessUser()) {
        logRefusal(QStringLiteral("of another user (%1) from %2").arg(owner.User).arg(from));
        return false;
    }
    if (owner.Kind == Platform::PeerOwner::NotFound) {
        logRefusal(QStringLiteral("from %1 whose user could not be told").arg(from));
        return false;
    }
    const std::lock_guard guard(mConnectionsLock);
    if (mConnections.size() >= size_t(ChannelFields::MaxConnections)) {
        logRefusal(QStringLiteral("from %1: %2 are open").arg(from).arg(ChannelFields::MaxConnections));
        return false;
    }
    int fromPeer = 0;
    for (const auto& connection : mConnections)
        fromPeer += connection.Peer == peer ? 1 : 0;
    // fromPeer counts the entries before this one: a peer holding one fewer than
    // MaxConnectionsPerPeer is admitted, one holding that many is refused.
    if (fromPeer >= ChannelFields::MaxConnectionsPerPeer) {
        logRefusal(QStringLiteral("from %1: it holds %2 already").arg(from).arg(fromPeer));
        return false;
    }
    return true;
}

void ChannelListener::logRefusal(const QString& why) {
    const auto now = std::chrono::steady_clock::now();
    // Within RefusalLogInterval of the last line a refusal is only counted, and the next line
    // reports the count. Only the accepting thread gets here, so these fields take no lock.
    if (mRefusalLogged && now - *mRefusalLogged < RefusalLogInterval) {
        ++mRefusalsUnlogged;
        return;
    }
    if (mRefusalsUnlogged > 0)
        qCWarning(logFiles, "File channel: refused a connection %s (and %d others since the last such line)",
                  qPrintable(why), mRefusalsUnlogged);
    else
        qCWarning(logFiles, "File channel: refused a connection %s", qPrintable(why));
    mRefusalLogged = now;
    mRefusalsUnlogged = 0;
}

void ChannelListener::reapFinished() {
    const std::lock_guard guard(mConnectionsLock);
    for (auto it = mConnections.begin(); it != mConnections.end();) {
        if (it->Watched->Done()) {
            it->Thread.join();
            it = mConnections.erase(it);
        } else {
            ++it;
        }
    }
}

void ChannelListener::watch() {
    std::unique_lock lock(mConnectionsLock);
    // The lock is held except while waiting, so no entry is added or erased during a pass.
    while (!mStopping) {
        const qint64 now = ConnectionWatch::SteadyMs();
        for (auto& connection : mConnections) {
            // Shutdown, not close, wakes the connection's thread with an error and leaves the
            // descriptor to its socket.
            if (connection.Watched->RunOut(now)) {
                qCDebug(logFiles, "File channel: closed a connection of %s that kept it waiting",
                        connection.Peer.c_str());
                ::shutdown(connection.Connected->native_handle(), SHUT_RDWR);
            }
        }
        // Idle without connections: a new one wakes it.
        if (mConnections.empty())
            mWatchWake.wait(lock);
        else
            mWatchWake.wait_for(lock, WatchTick);
    }
}

} // namespace TessavinBundle
