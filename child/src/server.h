#pragma once
// One listening server of the child (plain HTTP or HTTPS) on 127.0.0.1: the page and its
// files, the host's POSTs, and the page's event stream and auth tokens.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "auth.h"
#include "connection_manager.h"
#include "event_stream.h"
#include "exchange.h"
#include "page_gate.h"
#include "session_hub.h"
#include "tls_identity.h"

namespace TessavinBundleWeb {

// What both servers share.
struct ServerContext {
    SessionHub& Hub;
    const BundleAuth& Auth;
    std::filesystem::path PageFolder;
    bool Verbose = false;
};

class ChildServer {
public:
    // File contents travel in the host's messages, Base64-encoded, so bodies may be large.
    static constexpr size_t MaxBodySize = size_t(512) << 20;
    // Every session keeps its latest system data; the host's is a few hundred bytes.
    static constexpr size_t MaxSystemDataSize = size_t(64) << 10;
    // Most requests take a worker for moments; an open event stream holds one for as long as
    // it is open.
    static constexpr size_t WorkerThreads = 64;
    // A request with a body (the host's messages) holds one for as long as the body comes in.
    static constexpr size_t BodyWorkerThreads = 64;
    // A page has one stream open, two while it reloads. Beyond this many, the oldest ends
    // (its page reconnects and resumes), so that streams cannot take every worker.
    static constexpr size_t MaxEventStreams = 16;
    // Idle kept-alive connections are closed after this long.
    static constexpr time_t KeepAliveSeconds = 2;
    static constexpr size_t RequestsPerConnection = 5;
    static constexpr std::chrono::seconds KeepAliveComment{15};

    // Serves HTTPS with identity, plain HTTP without. Raises TlsError when the identity
    // cannot be used.
    ChildServer(const ServerContext& context, int port, const TlsIdentity* identity);
    ~ChildServer();
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    int Port() const { return mPort; }
    bool IsSecure() const { return mSecure; }

    // Binds 127.0.0.1 at the port; false when that is not possible.
    bool Bind();
    // Serves on a socket that already listens (handed over by the host) instead of binding;
    // false when it cannot be used.
    bool Adopt(int listener);
    // Serves until Stop(); false when serving failed.
    bool Run();
    bool IsRunning() const;
    // Safe from any thread once IsRunning() has been true (earlier it is lost). Closes every
    // connection and returns when no request is served any more, whatever the clients do.
    // Open event streams end when the hub shuts down.
    void Stop();

private:
    void onAccepted(int socket);
    // Serves the requests of a connection whose head has come; true to keep it.
    bool serve(Connection& connection);
    void handle(Exchange& exchange);
    void route(Exchange& exchange);
    void onMessagePost(Exchange& exchange, const std::string& sessionId);
    void onEvents(Exchange& exchange, const std::string& sessionId);
    void onSystemData(Exchange& exchange, const std::string& sessionId);
    void onMessageFetch(Exchange& exchange, const std::string& sessionId, const std::string& eventId);
    void onToken(Exchange& exchange);
    void onFile(Exchange& exchange);
    // The page's endpoints answer only the page itself; false (with 403 or 400 answered)
    // otherwise. sessionId: the one the path names, when it needs one.
    bool admitPage(Exchange& exchange, const std::string* sessionId);

    ServerContext mContext;
    const int mPort;
    const bool mSecure;
    TlsIdentity::ContextPtr mTls;
    int mListener = -1;
    // Wakes the accepting thread to stop.
    int mWakePipe[2] = {-1, -1};
    std::atomic<bool> mRunning = false;
    std::atomic<bool> mStopping = false;
    PageGate mGate;
    EventStream mEvents;
    // Last: its workers use everything above, and it stops them when it goes.
    ConnectionManager mConnections;
};

// Session ids travel in URL paths unescaped: up to 128 characters of A-Z, a-z, 0-9 and
// "-", ".", "_", "~". The host's messages may use the empty id.
bool IsValidSessionId(const std::string& sessionId);

} // namespace TessavinBundleWeb
