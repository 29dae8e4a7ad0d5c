#pragma once
// httplib's parsing, routing and answering of requests, with the connections left to the
// caller: the server accepts and hands each socket on, and the caller decides when a request
// is read and by which thread.

#include <functional>
#include <string>

#include <sys/socket.h>

#include <httplib.h>

namespace TessavinBundleWeb {

class RequestServer : public httplib::Server {
public:
    // Takes over each accepted socket (and closes it in the end).
    using Accepted = std::function<void(socket_t socket)>;

    explicit RequestServer(Accepted accepted) : mAccepted(std::move(accepted)) {
        // Handing a socket on is quick, so the accepting thread does it itself.
        new_task_queue = [] { return new InlineQueue; };
        // Answers go uncompressed. The page is on this machine, where compressing saves nothing,
        // and the library takes Brotli at its slowest setting whenever a browser accepts it:
        // 10 to 30 ms for each of the page's own files, on the way to the first page. The
        // request is the server's own object, which the hooks are only handed as const.
        set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
            const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
            return HandlerResponse::Unhandled;
        });
        // Runs on the serving thread just before the answer's head goes out. After a request
        // that could not be read whole, what is left of it must not be taken for a next one.
        set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
            tAnswerCloses = response.get_header_value("Connection") == "close" || response.status == 400 ||
                            response.status == 413 || response.status == 414;
        });
    }

    // Binds host:port and listens. The library's own backlog is 5: beyond that, connections
    // that come faster than they are accepted are dropped by the system, and their clients
    // try again only a second later (too late for the host's one-second probe).
    bool Listen(const std::string& host, int port) {
        return bind_to_port(host, port) && ::listen(svr_sock_, SOMAXCONN) == 0;
    }

    // Reads one request from stream, handles it and writes the answer; false when the
    // connection failed. last: the answer tells the client that the connection closes.
    // closes: whether the connection is to close: the request or the answer said so, or the
    // request could not be read whole (an answer that refuses a request may leave its body
    // unread, and the parser stops at the first fault of a head).
    bool ServeOne(httplib::Stream& stream, bool last, bool& closes) {
        tAnswerCloses = false;
        bool clientCloses = false;
        const bool served = process_request(stream, last, clientCloses, nullptr);
        closes = clientCloses || tAnswerCloses;
        return served;
    }
    // Once it has been running: whether stop() was called.
    bool IsStopped() const { return svr_sock_ == INVALID_SOCKET; }

private:
    class InlineQueue : public httplib::TaskQueue {
    public:
        void enqueue(std::function<void()> job) override { job(); }
        void shutdown() override {}
    };

    bool process_and_close_socket(socket_t socket) override {
        mAccepted(socket);
        return true;
    }

    Accepted mAccepted;
    // The library hands the answer to its hooks only; each request is served on one thread.
    static inline thread_local bool tAnswerCloses = false;
};

} // namespace TessavinBundleWeb
