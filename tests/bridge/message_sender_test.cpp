// The message sender against real loopback servers: httplib for plain and TLS answers, and a
// bare TCP listener for what httplib hides (the request as it came over the wire, a peer that
// reads slowly or never answers).
#include <httplib.h>

#include "support/recording_server.h"

#include <gtest/gtest.h>

#include <limits>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "bridge/child_channel.h"
#include "bridge/child_trust.h"
#include "bridge/message_sender.h"
#include "core/json_text.h"
#include "support/free_port.h"
#include "support/self_signed.h"
#include "support/sent_post.h"
#include "support/temp_environment.h"
#include "totp/auth_token.h"
#include "totp/totp.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;
using namespace std::chrono_literals;

namespace {

const QByteArray Agent = "TessavinBundle/1.0 (test)";
const QByteArray Token = "3132333435";

OutboundPost MessagePost(const QUrl& url, const QByteArray& body) {
    OutboundPost post;
    post.Url = url;
    post.Headers = {{"User-Agent", Agent}, {"Bundle-Auth", Token}};
    post.Body = body;
    return post;
}

// Polls until ready() holds or ten seconds have passed.
template <typename Ready> bool eventually(Ready ready) {
    for (int i = 0; i < 1000 && !ready(); ++i)
        std::this_thread::sleep_for(10ms);
    return ready();
}

// A bare TCP listener on a free loopback port, over TLS with tls's certificate when given.
// Answer: reads each request whole (pausing after every chunk when asked) and answers 200.
// Hold: reads the request and never answers.
class RawServer {
public:
    enum class Mode { Answer, Hold };

    explicit RawServer(Mode mode, std::chrono::milliseconds readPause = 0ms, const SelfSigned* tls = nullptr)
        : mMode(mode), mPause(readPause) {
        if (tls) {
            mTls = SSL_CTX_new(TLS_server_method());
            if (!mTls ||
                SSL_CTX_use_certificate_file(mTls, tls->CertificateFile.toLocal8Bit().constData(),
                                             SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(mTls, tls->KeyFile.toLocal8Bit().constData(), SSL_FILETYPE_PEM) !=
                    1) {
                SSL_CTX_free(mTls);
                throw std::runtime_error("cannot load the TLS certificate");
            }
        }
        mListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(mListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(mListener, 16) != 0 ||
            ::getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        Port = ntohs(address.sin_port);
        mThread = std::thread([this] { serve(); });
    }
    ~RawServer() {
        mStop = true;
        mThread.join();
        for (std::thread& script : mScripts)
            script.join();
        for (auto [socket, tls] : mHeld) {
            SSL_free(tls);
            ::close(socket);
        }
        ::close(mListener);
        SSL_CTX_free(mTls);
    }

    QString Base() const {
        return QStringLiteral("%1://127.0.0.1:%2").arg(mTls ? "https" : "http").arg(Port);
    }
    QUrl Url(const QString& path = "/tessavinbundle/s1") const { return QUrl(Base() + path); }
    // Every request read so far, head and body exactly as they arrived.
    std::vector<std::string> Requests() const {
        std::lock_guard lock(mLock);
        return mRequests;
    }

    // A misbehaving peer on the first connection only, on a thread of its own: given the socket,
    // a call that reads and records one request (false when none came whole), and the flag
    // that says the server is going. The socket is closed when it returns. Plain only.
    using Script =
        std::function<void(int socket, const std::function<bool()>& read, const std::atomic<bool>& stop)>;
    void SetFirst(Script script) {
        std::lock_guard lock(mLock);
        mFirst = std::move(script);
    }

    // Connections accepted so far.
    int Accepted() const { return mAccepted; }
    // Connections answered and closed so far (Answer mode).
    int Closed() const { return mClosed; }

    int Port = 0;
    // What every request is answered with; the connection is closed after it all the same.
    void SetAnswer(std::string text) {
        std::lock_guard lock(mLock);
        mAnswer = std::move(text);
    }

private:
    std::string AnswerText() const {
        std::lock_guard lock(mLock);
        return mAnswer;
    }

    void serve() {
        while (!mStop) {
            pollfd ready{mListener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int socket = ::accept(mListener, nullptr, nullptr);
            if (socket < 0)
                continue;
            ++mAccepted;
            SSL* tls = nullptr;
            if (mTls) {
                // The client begins its handshake at once; this only bounds a broken one.
                const timeval limit{5, 0};
                ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                tls = SSL_new(mTls);
                SSL_set_fd(tls, socket);
                if (SSL_accept(tls) != 1) {
                    SSL_free(tls);
                    ::close(socket);
                    continue;
                }
            }
            Script script;
            {
                std::lock_guard lock(mLock);
                script = std::exchange(mFirst, nullptr);
            }
            if (script) {
                mScripts.emplace_back([this, socket, script] {
                    script(
                        socket, [this, socket] { return readAndRecord(socket); }, mStop);
                    ::close(socket);
                });
                continue;
            }
            std::string request;
            if (!readRequest(socket, tls, request)) {
                SSL_free(tls);
                ::close(socket);
                continue;
            }
            {
                std::lock_guard lock(mLock);
                mRequests.push_back(std::move(request));
            }
            if (mMode == Mode::Hold) {
                mHeld.emplace_back(socket, tls);
                continue;
            }
            const std::string answer = AnswerText();
            if (tls) {
                SSL_write(tls, answer.data(), int(answer.size()));
                SSL_shutdown(tls);
                SSL_free(tls);
            } else {
                (void)!::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(socket);
            ++mClosed;
        }
    }

    bool readAndRecord(int socket) {
        std::string request;
        if (!readRequest(socket, nullptr, request))
            return false;
        std::lock_guard lock(mLock);
        mRequests.push_back(std::move(request));
        return true;
    }

    bool readRequest(int socket, SSL* tls, std::string& request) {
        std::vector<char> chunk(128 * 1024);
        size_t expected = std::string::npos;
        while (!mStop && request.size() != expected) {
            // Bytes TLS has already decrypted do not show on the socket.
            if (!tls || SSL_pending(tls) == 0) {
                pollfd ready{socket, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0)
                    continue;
            }
            const ssize_t got = tls ? SSL_read(tls, chunk.data(), int(chunk.size()))
                                    : ::recv(socket, chunk.data(), chunk.size(), 0);
            if (got <= 0)
                return false;
            request.append(chunk.data(), size_t(got));
            const size_t headEnd = request.find("\r\n\r\n");
            if (expected == std::string::npos && headEnd != std::string::npos) {
                std::string head = request.substr(0, headEnd);
                std::transform(head.begin(), head.end(), head.begin(), ::tolower);
                const size_t field = head.find("\r\ncontent-length:");
                expected =
                    headEnd + 4 + (field == std::string::npos ? 0 : std::stoul(head.substr(field + 17)));
            }
            if (mPause > 0ms)
                std::this_thread::sleep_for(mPause);
        }
        return request.size() == expected;
    }

    Mode mMode;
    std::chrono::milliseconds mPause;
    int mListener = -1;
    std::atomic<bool> mStop{false};
    std::atomic<int> mAccepted{0};
    std::atomic<int> mClosed{0};
    std::thread mThread;
    mutable std::mutex mLock;
    std::vector<std::string> mRequests;
    std::vector<std::pair<int, SSL*>> mHeld;
    Script mFirst;
    std::vector<std::thread> mScripts;
    SSL_CTX* mTls = nullptr;
    std::string mAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
};

// A request taken apart: its first line, its header fields in order (names in lower case)
// and its body.
struct ParsedRequest {
    explicit ParsedRequest(const std::string& raw) {
        const size_t headEnd = raw.find("\r\n\r\n");
        Body = raw.substr(headEnd + 4);
        std::string head = raw.substr(0, headEnd) + "\r\n";
        size_t start = head.find("\r\n");
        Line = head.substr(0, start);
        for (start += 2; start < head.size();) {
            const size_t end = head.find("\r\n", start);
            const std::string field = head.substr(start, end - start);
            const size_t colon = field.find(':');
            std::string name = field.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            const size_t value = field.find_first_not_of(' ', colon + 1);
            Fields.emplace_back(name, value == std::string::npos ? std::string() : field.substr(value));
            start = end + 2;
        }
    }
    std::vector<std::string> Values(const std::string& name) const {
        std::vector<std::string> values;
        for (const auto& [field, value] : Fields)
            if (field == name)
                values.push_back(value);
        return values;
    }
    ptrdiff_t Position(const std::string& name) const {
        const auto found =
            std::find_if(Fields.begin(), Fields.end(), [&](const auto& f) { return f.first == name; });
        return found == Fields.end() ? -1 : found - Fields.begin();
    }
    std::string Line;
    std::vector<std::pair<std::string, std::string>> Fields;
    std::string Body;
};

TEST(MessageBody, NameThenDataCompactWithDataNested) {
    const std::pair<std::pair<QString, Json>, std::string> cases[] = {
        {{QStringLiteral("internal_quit"), Json::object()}, R"({"name":"internal_quit","data":{}})"},
        {{QStringLiteral("list"), Json::array({1, "two", Json{{"z", 1}, {"a", nullptr}}})},
         R"({"name":"list","data":[1,"two",{"z":1,"a":null}]})"},
        {{QStringLiteral("grüße \"quoted\""), Json{{"path", "/tmp/ä b"}, {"ok", true}}},
         "{\"name\":\"gr\xC3\xBC\xC3\x9F"
         R"(e \"quoted\"","data":{"path":"/tmp/)"
         "\xC3\xA4"
         R"( b","ok":true}})"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(MessageBody(input.first, input.second).toStdString(), expected);
    // Bytes that are not UTF-8 cannot become JSON text: the error reaches the caller.
    EXPECT_THROW(MessageBody(QStringLiteral("bad"), Json{{"text", std::string("\xFF\xFE")}}),
                 Json::type_error);
}

// Text written directly must be exactly what dump() writes: every ASCII byte (the control
// characters each have their escape), quotes, backslashes, non-ASCII text and numbers.
TEST(MessageBody, DirectlyWrittenTextIsTheSameAsDumped) {
    std::vector<std::string> texts{"", "plain", "a\"b\\c/d", "grüße ✓ 𝄞", "\x7F"};
    std::string everyAscii;
    for (int c = 1; c < 128; ++c)
        everyAscii.push_back(char(c));
    texts.push_back(everyAscii);
    texts.push_back(std::string("nul\0inside", 11));
    for (const std::string& text : texts) {
        std::string written;
        AppendJsonString(written, text);
        EXPECT_EQ(written, Json(text).dump()) << text;
    }
    for (const long long number : {0LL, -1LL, 511LL, std::numeric_limits<long long>::min()}) {
        std::string written;
        AppendJsonNumber(written, number);
        EXPECT_EQ(written, Json(number).dump());
    }
    std::string largest;
    AppendJsonNumber(largest, std::numeric_limits<unsigned long long>::max());
    EXPECT_EQ(largest, Json(std::numeric_limits<unsigned long long>::max()).dump());

    // A message's texts, large ASCII ones among them, and data of other kinds.
    const Json messages[] = {
        Json{{"result", true}, {"data", everyAscii + "\nline\n" + everyAscii}, {"x", "é"}}, Json(everyAscii),
        Json::array({everyAscii}), Json(5)};
    for (const Json& message : messages) {
        Json expected = Json::object();
        expected["name"] = "m";
        expected["data"] = message;
        EXPECT_EQ(MessageBody(QStringLiteral("m"), message).toStdString(), expected.dump());
    }
    EXPECT_THROW(MessageBody(QStringLiteral("bad"), Json("\xFF")), Json::type_error);
    const Json data{{"path", "/tmp/\"x\""}, {"children", Json::array({1, true})}};
    const std::string dataText = data.dump();
    EXPECT_EQ(
        MessageBodyWith(QStringLiteral("grüße"),
                        [&](QByteArray& body) { body.append(dataText.data(), qsizetype(dataText.size())); }),
        MessageBody(QStringLiteral("grüße"), data));
}

TEST(MessageSender, SendsTheBodyAndTheGivenHeadersInOrder) {
    RawServer server(RawServer::Mode::Answer);
    MessageSender sender;
    const QByteArray body = MessageBody(QStringLiteral("internal_fileRead"), Json{{"result", true}});

    PostOutcome outcome = Send(sender, MessagePost(server.Url(), body));
    EXPECT_EQ(outcome.Status, 200);
    EXPECT_EQ(outcome.Error, QString());

    OutboundPost handshake = MessagePost(server.Url(QStringLiteral("/tessavinbundle/")), "{\"system\":1}");
    handshake.Headers.append(std::pair<QByteArray, QByteArray>("Bundle-Data", "True"));
    outcome = Send(sender, handshake);
    EXPECT_EQ(outcome.Status, 200);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const ParsedRequest message(requests[0]);
    EXPECT_EQ(message.Line, "POST /tessavinbundle/s1 HTTP/1.1");
    EXPECT_EQ(message.Body, body.toStdString());
    EXPECT_EQ(message.Values("user-agent"), std::vector<std::string>{Agent.toStdString()});
    EXPECT_EQ(message.Values("bundle-auth"), std::vector<std::string>{Token.toStdString()});
    EXPECT_LT(message.Position("user-agent"), message.Position("bundle-auth"));
    EXPECT_EQ(message.Values("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(message.Position("bundle-data"), -1);

    const ParsedRequest withData(requests[1]);
    EXPECT_EQ(withData.Line, "POST /tessavinbundle/ HTTP/1.1");
    EXPECT_EQ(withData.Body, "{\"system\":1}");
    EXPECT_EQ(withData.Values("bundle-data"), std::vector<std::string>{"True"});
    EXPECT_LT(withData.Position("user-agent"), withData.Position("bundle-auth"));
    EXPECT_LT(withData.Position("bundle-auth"), withData.Position("bundle-data"));
}

// A header made as the post leaves takes the place of the placeholder of its name, whatever
// its case; one without a placeholder follows the others; a malformed one is refused.
TEST(MessageSender, LateHeadersFillTheirPlaceholdersInOrder) {
    RawServer server(RawServer::Mode::Answer);
    MessageSender sender;
    OutboundPost post = MessagePost(server.Url(), "{}");
    post.Headers = {{"User-Agent", Agent}, {"bundle-auth", {}}, {"Bundle-Data", "True"}};
    post.LateHeaders = [] {
        return QList<std::pair<QByteArray, QByteArray>>{{"Bundle-Auth", Token}, {"X-Late", "1"}};
    };
    EXPECT_EQ(Send(sender, post).Status, 200);

    post.LateHeaders = [] {
        return QList<std::pair<QByteArray, QByteArray>>{{"Bundle-Auth", "1\r\nX-Added: 1"}};
    };
    const PostOutcome refused = Send(sender, post);
    EXPECT_EQ(refused.Status, 0);
    EXPECT_FALSE(refused.Error.isEmpty());

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const ParsedRequest sent(requests[0]);
    const std::vector<std::pair<std::string, std::string>> fields{
        {"host", "127.0.0.1:" + std::to_string(server.Port)},
        {"user-agent", Agent.toStdString()},
        {"bundle-auth", Token.toStdString()},
        {"bundle-data", "True"},
        {"x-late", "1"},
        {"content-type", "application/json"},
        {"content-length", "2"},
        {"connection", "Keep-Alive"}};
    EXPECT_EQ(sent.Fields, fields);
}

// The child reads the handshake's and every message's head byte for byte as every earlier
// release sent it: Bundle-Auth right after User-Agent and before Bundle-Data, though the token
// is made only as the post leaves. Plain and over TLS.
TEST(ChildChannel, SendsTheHandshakeAndAMessageWithTheirHeadersInPlace) {
    TempEnvironment env;
    SelfSigned child(env, QStringLiteral("child"));
    ASSERT_TRUE(child.Made);
    const TOTP totp(QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"));
    const auto current = [&totp] { return EncodeAuthToken(totp.Generate(QDateTime::currentDateTimeUtc())); };
    const std::string system = R"({"name":"TessavinBundle","version":1})";
    const QByteArray message = MessageBody(QStringLiteral("internal_quit"), Json::object());

    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "over TLS" : "plain");
        RawServer server(RawServer::Mode::Answer, 0ms, secure ? &child : nullptr);
        ChildChannel channel(QString::fromLatin1(Agent), [&system] { return system; });
        channel.SetSite(server.Base(), child.Certificate, false, current);
        // Either side of a step's end.
        const QString before = current();
        channel.Handshake(QStringLiteral("s1"));
        channel.SendMessage(QStringLiteral("internal_quit"), Json::object());
        ASSERT_TRUE(eventually([&] { return server.Requests().size() == 2; }));
        const QString after = current();

        const auto requests = server.Requests();
        const std::pair<const char*, std::string> expected[] = {{"Bundle-Data: True\r\n", system},
                                                                {"", message.toStdString()}};
        for (size_t i = 0; i < 2; ++i) {
            const std::string& raw = requests[i];
            const size_t headEnd = raw.find("\r\n\r\n") + 4;
            const auto tokens = ParsedRequest(raw).Values("bundle-auth");
            ASSERT_EQ(tokens.size(), 1u);
            const std::string& token = tokens[0];
            EXPECT_TRUE(token == before.toStdString() || token == after.toStdString()) << token;
            // One line of the head per line here.
            // clang-format off
            EXPECT_EQ(raw.substr(0, headEnd),
                      "POST /tessavinbundle/s1 HTTP/1.1\r\n"
                      "Host: 127.0.0.1:" + std::to_string(server.Port) + "\r\n"
                      "User-Agent: " + Agent.toStdString() + "\r\n"
                      "Bundle-Auth: " + token + "\r\n" +
                      expected[i].first +
                      "Content-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(expected[i].second.size()) + "\r\n"
                      "Connection: Keep-Alive\r\n\r\n");
            // clang-format on
            EXPECT_EQ(raw.substr(headEnd), expected[i].second);
        }
    }
}

// The answer's framings a peer may use, read to their end; a connection the peer closes after an
// answer it offered to keep is replaced for the next post without losing or repeating it.
TEST(MessageSender, ReadsEveryAnswerFramingAndReplacesAConnectionThePeerClosed) {
    struct Case {
        const char* Name;
        std::string Answer;
        int Status;
        bool Fails;
    };
    const Case cases[] = {
        {"length, offered to keep", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK", 200, false},
        {"chunks",
         "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: 1\r\n\r\n", 201,
         false},
        {"until the end", "HTTP/1.0 202 Accepted\r\n\r\nall of this", 202, false},
        {"after an interim answer",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, false},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, false},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 0, true},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, true},
        {"a broken chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, true},
    };
    for (const Case& c : cases) {
        RawServer server(RawServer::Mode::Answer);
        server.SetAnswer(c.Answer);
        MessageSender sender;
        for (int round = 0; round < 2; ++round) {
            // The peer has closed the connection it offered to keep before the next post goes:
            // the sender sees that and takes a new one. (A close racing the post's first bytes
            // fails that post rather than risk sending it twice.)
            if (round == 1) {
                ASSERT_TRUE(eventually([&] { return server.Closed() >= 1; })) << c.Name;
            }
            const PostOutcome outcome =
                Send(sender, MessagePost(server.Url(), "{\"n\":" + QByteArray::number(round) + "}"));
            EXPECT_EQ(outcome.Status, c.Status) << c.Name << " " << round;
            EXPECT_EQ(outcome.Error.isEmpty(), !c.Fails)
                << c.Name << " " << round << " " << outcome.Error.toStdString();
            EXPECT_FALSE(outcome.Error.contains(QStringLiteral("Timed out"))) << c.Name;
        }
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u) << c.Name;
        EXPECT_EQ(ParsedRequest(requests[0]).Body, "{\"n\":0}") << c.Name;
        EXPECT_EQ(ParsedRequest(requests[1]).Body, "{\"n\":1}") << c.Name;
    }
}

TEST(MessageSender, ReportsStatusesWithoutErrorAndFollowsNoRedirect) {
    RecordingServer server;
    MessageSender sender;
    for (int status : {200, 204, 302, 404, 500}) {
        server.Status = status;
        const int before = server.Arrived;
        const PostOutcome outcome = Send(sender, MessagePost(server.Url(), "{}"));
        EXPECT_EQ(outcome.Status, status);
        EXPECT_EQ(outcome.Error, QString()) << status;
        EXPECT_EQ(server.Arrived, before + 1) << "exactly one request for " << status;
    }
    EXPECT_EQ(server.Requests().back().Path, "/tessavinbundle/s1");
}

TEST(MessageSender, RefusesHeadersThatWouldAddLinesOfTheirOwn) {
    RecordingServer server;
    MessageSender sender;
    for (const auto& header : {std::pair<QByteArray, QByteArray>{"Bundle-Auth", "1\r\nBundle-Data: True"},
                               {"Bundle-Auth", QByteArray("1\0", 2)},
                               {"Bad:Name", "1"},
                               {"", "1"}}) {
        OutboundPost post = MessagePost(server.Url(), "{}");
        post.Headers.append(header);
        const PostOutcome outcome = Send(sender, post);
        EXPECT_EQ(outcome.Status, 0);
        EXPECT_FALSE(outcome.Error.isEmpty()) << header.first.toStdString();
    }
    EXPECT_EQ(server.Arrived, 0);
    // The sender carries on with the next post.
    EXPECT_EQ(Send(sender, MessagePost(server.Url(), "{}")).Status, 200);
}

TEST(MessageSender, DeliversPostsInTheOrderHandedIn) {
    RecordingServer server;
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    // The first exchange is held until the test lets it go.
    server.BeforeAnswer = [&](int index) {
        if (index != 0)
            return;
        std::unique_lock lock(gateLock);
        gateChanged.wait_for(lock, 10s, [&] { return gateOpen; });
    };
    MessageSender sender;
    constexpr int Posts = 20;
    for (int i = 0; i < Posts; ++i)
        sender.Post(MessagePost(server.Url(), MessageBody(QStringLiteral("step"), Json{{"i", i}})));

    // Post returned while the first exchange hangs, and nothing overtakes it.
    ASSERT_TRUE(eventually([&] { return server.Arrived >= 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.Arrived, 1);
    {
        std::lock_guard lock(gateLock);
        gateOpen = true;
    }
    gateChanged.notify_all();

    const PostOutcome last =
        Send(sender, MessagePost(server.Url(), MessageBody(QStringLiteral("step"), Json{{"i", Posts}})));
    EXPECT_EQ(last.Status, 200);
    // Send returned after everything handed in before it had ended.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), size_t(Posts + 1));
    for (int i = 0; i <= Posts; ++i)
        EXPECT_EQ(Json::parse(requests[i].Body)["data"]["i"], i);
    EXPECT_EQ(server.MostAtOnce, 1);
}

TEST(MessageSender, ARefusedConnectionIsReportedNotThrown) {
    MessageSender sender;
    PostOutcome outcome;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/tessavinbundle/s1").arg(FreePort()));
    EXPECT_NO_THROW(outcome = Send(sender, MessagePost(url, "{}")));
    EXPECT_EQ(outcome.Status, 0);
    EXPECT_FALSE(outcome.Error.isEmpty());
    EXPECT_FALSE(outcome.Error.contains(QStringLiteral("Timed out"))) << outcome.Error.toStdString();
}

TEST(MessageSender, APeerThatNeverAnswersTimesOutAndTheNextPostStillGoes) {
    RawServer silent(RawServer::Mode::Hold);
    RecordingServer server;
    MessageSender sender;
    OutboundPost post = MessagePost(silent.Url(), "{}");
    post.Timeout = 300ms;
    const PostOutcome outcome = Send(sender, post);
    EXPECT_EQ(outcome.Status, 0);
    EXPECT_TRUE(outcome.Error.contains(QStringLiteral("Timed out"))) << outcome.Error.toStdString();
    EXPECT_EQ(silent.Requests().size(), 1u) << "the request did arrive";

    EXPECT_EQ(Send(sender, MessagePost(server.Url(), "{}")).Status, 200);
}

TEST(MessageSender, ALargeBodyThatKeepsMovingIsNotCutOff) {
    // 32 MB read in 128 KB chunks with a pause after each: twice the time-out in all. The
    // sender sees progress only as the stack reports it, which runs a few megabytes (the
    // socket buffers) ahead of the reader; at this pace that tail drains well within the
    // time-out.
    RawServer slow(RawServer::Mode::Answer, 4ms);
    QByteArray body(32 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char('a' + i % 23);
    MessageSender sender;
    OutboundPost post = MessagePost(slow.Url(), body);
    post.Timeout = 500ms;
    const PostOutcome outcome = Send(sender, post);
    EXPECT_EQ(outcome.Status, 200);
    EXPECT_EQ(outcome.Error, QString());
    const auto requests = slow.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string received = ParsedRequest(requests[0]).Body;
    EXPECT_EQ(received.size(), size_t(body.size()));
    EXPECT_TRUE(received == body.toStdString());
}

// Waits up to timeout for the client to drop the connection (data it sends is left unread);
// true when it did.
bool hungUp(int socket, std::chrono::milliseconds timeout) {
    pollfd closed{socket, POLLRDHUP, 0};
    return ::poll(&closed, 1, int(timeout.count())) > 0 && (closed.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Writes first, then repeated over and over (pausing after each: the peer's own pace) until the
// client drops the connection or the server goes.
RawServer::Script Writes(std::string first, std::string repeated, std::chrono::milliseconds pause) {
    return [=](int socket, const std::function<bool()>& read, const std::atomic<bool>& stop) {
        if (!read())
            return;
        std::string next = first;
        while (!stop) {
            pollfd ready{socket, POLLOUT, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            if (!next.empty() && ::send(socket, next.data(), next.size(), MSG_NOSIGNAL) < 0)
                return;
            next = repeated;
            if (pause > 0ms && hungUp(socket, pause))
                return;
        }
    };
}

// A peer that keeps an exchange going (or never reads it) holds back no later post beyond the
// answer deadline or the answer's size limits: the first post ends as delivered when a 2xx
// status line had come, and the posts queued meanwhile follow on a new connection, in order.
TEST(MessageSender, AMisbehavingPeerHoldsBackLaterPostsOnlyUntilACutOff) {
    const std::string big(64 * 1024, 'x');
    // Each line well within the limit for one line: only their sum passes it.
    const std::string line(1024, 'x');
    // Never reads: waits for the client to give up (or the server to go).
    const auto idle = [](int socket, const std::function<bool()>&, const std::atomic<bool>& stop) {
        while (!stop && !hungUp(socket, 50ms)) {
        }
    };
    // Only the cut-off under test can end the first post: the other limits are far off.
    struct Case {
        const char* Name;
        RawServer::Script Peer;
        std::chrono::milliseconds Deadline;
        std::chrono::milliseconds Timeout;
        int Status;
        const char* Error; // in the first post's error; null: none
    };
    const Case cases[] = {
        {"no length and a drip", Writes("HTTP/1.1 200 OK\r\n\r\n", "x", 20ms), 300ms, 1h, 200, nullptr},
        {"interim answers without end", Writes("", "HTTP/1.1 100 Continue\r\n\r\n", 20ms), 300ms, 1h, 0,
         "Timed out"},
        {"interim answers in a flood", Writes("", "HTTP/1.1 102 Processing\r\nX: " + line + "\r\n\r\n", 0ms),
         1h, 1h, 0, "passed"},
        {"trailers without end",
         Writes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "T: " + line + "\r\n", 0ms), 1h,
         1h, 200, nullptr},
        {"a huge body", Writes("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", big, 0ms), 1h, 1h,
         200, nullptr},
        {"a huge error body", Writes("HTTP/1.1 500 Oops\r\nContent-Length: 1000000000\r\n\r\n", big, 0ms), 1h,
         1h, 500, "passed"},
        {"tiny chunks without end",
         Writes("HTTP/1.1 202 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n", 0ms), 1h, 1h, 202,
         nullptr},
        {"never reading", idle, 1h, 300ms, 0, "Timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RawServer server(RawServer::Mode::Answer);
        server.SetFirst(c.Peer);
        const bool reads = std::string(c.Name) != "never reading";
        MessageSender sender;
        // Never read, a body larger than the socket buffers stops moving.
        OutboundPost first =
            MessagePost(server.Url(), reads ? QByteArray("{\"n\":0}") : QByteArray(32 << 20, 'b'));
        first.AnswerDeadline = c.Deadline;
        first.Timeout = c.Timeout;
        const SentPost firstSent(sender, first);
        ASSERT_TRUE(eventually([&] { return server.Accepted() == 1; }));
        // Queued while the first is in flight.
        for (int n = 1; n <= 3; ++n)
            sender.Post(MessagePost(server.Url(), "{\"n\":" + QByteArray::number(n) + "}"));
        const PostOutcome last = Send(sender, MessagePost(server.Url(), "{\"n\":4}"));
        const PostOutcome outcome = firstSent.Outcome();
        EXPECT_EQ(outcome.Status, c.Status);
        if (c.Error)
            EXPECT_TRUE(outcome.Error.contains(QLatin1String(c.Error))) << outcome.Error.toStdString();
        else
            EXPECT_EQ(outcome.Error, QString());
        EXPECT_EQ(last.Status, 200) << last.Error.toStdString();
        const auto requests = server.Requests();
        const size_t later = reads ? 1 : 0;
        ASSERT_EQ(requests.size(), 4 + later);
        for (size_t i = later; i < requests.size(); ++i)
            EXPECT_EQ(ParsedRequest(requests[i]).Body, "{\"n\":" + std::to_string(i + 1 - later) + "}");
    }
}

// A child that has stopped reading: a message that would take the queue past its limit is not
// queued; an error answer under its name goes in its place, and the order of the rest stays.
TEST(ChildChannel, AMessagePastTheQueueLimitIsAnsweredWithAnErrorInItsPlace) {
    RawServer server(RawServer::Mode::Answer);
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    server.SetFirst([&](int, const std::function<bool()>& read, const std::atomic<bool>&) {
        read();
        std::unique_lock held(lock);
        released.wait(held, [&] { return release; });
    });
    const auto message = [](const char* name, size_t size) {
        return MessageBody(QString::fromLatin1(name), Json{{"text", std::string(size, 'z')}});
    };
    constexpr qsizetype Limit = 450; // b and c together pass it; b, c's error answer and d do not
    ChildChannel channel(
        QString::fromLatin1(Agent), [] { return std::string("{}"); }, Limit);
    channel.SetSite(server.Base(), QSslCertificate(), false, [] { return QString::fromLatin1(Token); });
    channel.SendMessage(QStringLiteral("a"), Json{{"text", std::string(10, 'z')}}); // held in flight
    ASSERT_TRUE(eventually([&] { return server.Requests().size() == 1; }));
    channel.SendMessage(QStringLiteral("b"), Json{{"text", std::string(200, 'z')}});
    // b and c pass the limit; what a page matches answers by is kept in c's error answer.
    channel.SendMessage(QStringLiteral("c"),
                        Json{{"text", std::string(200, 'z')}, {"path", "/p"}, {"name", "theme"}, {"id", 7}});
    channel.SendMessage(QStringLiteral("d"), Json{{"text", std::string(10, 'z')}});
    {
        std::lock_guard held(lock);
        release = true;
    }
    released.notify_all();
    ASSERT_TRUE(eventually([&] { return server.Requests().size() == 4; }));
    const auto requests = server.Requests();
    const QByteArray expected[] = {
        message("a", 10), message("b", 200),
        MessageBody(QStringLiteral("c"),
                    Json{{"id", 7},
                         {"name", "theme"},
                         {"path", "/p"},
                         {"result", false},
                         {"errorMessage", "the application is not reading its messages"}}),
        message("d", 10)};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(ParsedRequest(requests[i]).Body, expected[i].toStdString()) << i;
}

TEST(ChildChannel, AMessageLargerThanTheQueueLimitGoesWhenNothingWaits) {
    RawServer server(RawServer::Mode::Answer);
    constexpr qsizetype Limit = 400;
    ChildChannel channel(
        QString::fromLatin1(Agent), [] { return std::string("{}"); }, Limit);
    channel.SetSite(server.Base(), QSslCertificate(), false, [] { return QString::fromLatin1(Token); });
    channel.SendMessage(QStringLiteral("large"), Json{{"text", std::string(4 * Limit, 'z')}});
    ASSERT_TRUE(eventually([&] { return server.Requests().size() == 1; }));
    EXPECT_EQ(
        ParsedRequest(server.Requests()[0]).Body,
        MessageBody(QStringLiteral("large"), Json{{"text", std::string(4 * Limit, 'z')}}).toStdString());
}

// One sender throughout, so a connection opened under one trust must not carry a post made
// under another: a post without the pin after one with it (on the same kept connection) is
// checked anew and refused.
TEST(MessageSender, TrustsASelfSignedPeerOnlyWhenPinned) {
    TempEnvironment env;
    SelfSigned child(env, QStringLiteral("child"));
    SelfSigned other(env, QStringLiteral("other"));
    ASSERT_TRUE(child.Made && other.Made);
    RecordingServer server(child.Server());
    MessageSender sender;

    struct Case {
        const char* Name;
        QSslCertificate Pinned;
        bool Delivered;
    };
    const Case cases[] = {
        {"nothing pinned", QSslCertificate(), false},
        {"its certificate pinned", child.Certificate, true},
        {"another certificate pinned", other.Certificate, false},
        {"its certificate pinned again", child.Certificate, true},
        {"nothing pinned after a pinned post", QSslCertificate(), false},
    };
    int delivered = 0;
    for (const Case& c : cases) {
        OutboundPost post = MessagePost(server.Url(QStringLiteral("https")), "{}");
        post.Pinned = c.Pinned;
        const PostOutcome outcome = Send(sender, post);
        if (c.Delivered) {
            ++delivered;
            EXPECT_EQ(outcome.Status, 200) << c.Name;
            EXPECT_EQ(outcome.Error, QString()) << c.Name;
        } else {
            EXPECT_EQ(outcome.Status, 0) << c.Name;
            EXPECT_FALSE(outcome.Error.isEmpty()) << c.Name;
        }
        EXPECT_EQ(server.Arrived, delivered) << c.Name;
    }

    // A body of several of the pieces a TLS body is handed over in arrives whole.
    QByteArray large((9 << 20) + 1, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char('a' + i % 29);
    OutboundPost post = MessagePost(server.Url(QStringLiteral("https")), large);
    post.Pinned = child.Certificate;
    const PostOutcome outcome = Send(sender, post);
    EXPECT_EQ(outcome.Status, 200);
    EXPECT_EQ(outcome.Error, QString());
    const auto last = server.Last();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Body.size(), size_t(large.size()));
    EXPECT_TRUE(last->Body == large.toStdString());
}

// One rule for every way the host reaches the child: its certificate is trusted at a loopback
// address only (and at its port, when one is named), and nothing is trusted without a pin.
TEST(ChildTrust, TrustsThePinnedCertificateAtALoopbackAddressOnly) {
    TempEnvironment env;
    SelfSigned child(env, QStringLiteral("child"));
    SelfSigned other(env, QStringLiteral("other"));
    ASSERT_TRUE(child.Made && other.Made);
    const ChildTrust pinned(child.Certificate);
    const ChildTrust atPort(child.Certificate, 8443);
    struct Case {
        const char* Url;
        const ChildTrust& Trust;
        QSslCertificate Shown;
        bool Trusted;
    };
    const ChildTrust none;
    const Case cases[] = {
        {"https://127.0.0.1:8443/", pinned, child.Certificate, true},
        {"https://localhost:9000/x", pinned, child.Certificate, true},
        {"https://[::1]:8443/", pinned, child.Certificate, true},
        {"https://127.0.0.1:8443/", pinned, other.Certificate, false},
        {"https://127.0.0.1:8443/", pinned, QSslCertificate(), false},
        {"https://192.0.2.10:8443/", pinned, child.Certificate, false},
        {"https://example.com/", pinned, child.Certificate, false},
        {"https://127.0.0.1:8443/", none, child.Certificate, false},
        {"https://127.0.0.1:8443/", atPort, child.Certificate, true},
        {"https://127.0.0.1:9000/", atPort, child.Certificate, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Trust.Accepts(QUrl(QString::fromLatin1(c.Url)), c.Shown), c.Trusted) << c.Url;
    // A connection made under one trust is not used under another.
    EXPECT_NE(none.Key(), pinned.Key());
    EXPECT_NE(pinned.Key(), ChildTrust(other.Certificate).Key());
    EXPECT_EQ(pinned.Key(), ChildTrust(child.Certificate).Key());
}

// The handshake carries the system data and is trusted as every message is: a secure child on
// loopback gets it only when it shows the certificate it showed at start-up.
TEST(ChildChannel, TheHandshakeGoesOnlyToAChildShowingThePinnedCertificate) {
    TempEnvironment env;
    SelfSigned child(env, QStringLiteral("child"));
    SelfSigned other(env, QStringLiteral("other"));
    ASSERT_TRUE(child.Made && other.Made);
    const auto token = [] { return QString::fromLatin1(Token); };
    const std::string system = R"({"system":1})";
    struct Case {
        const char* Name;
        QSslCertificate Pinned;
        bool Remote;
        bool Delivered;
    };
    const Case cases[] = {
        {"the certificate shown at start-up", child.Certificate, false, true},
        {"another certificate than the one shown at start-up", other.Certificate, false, false},
        {"a remote site: the system's rules alone", child.Certificate, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RawServer secure(RawServer::Mode::Answer, 0ms, &child);
        RawServer plain(RawServer::Mode::Answer);
        ChildChannel channel(QString::fromLatin1(Agent), [&system] { return system; });
        channel.SetSite(secure.Base(), c.Pinned, c.Remote, token);
        channel.Handshake(QStringLiteral("s1"));
        // Messages leave in order: once this one has come, the handshake's exchange has ended.
        channel.SetSite(plain.Base(), QSslCertificate(), false, token);
        channel.SendMessage(QStringLiteral("after"), Json::object());
        ASSERT_TRUE(eventually([&] { return plain.Requests().size() == 1; }));
        const auto requests = secure.Requests();
        ASSERT_EQ(requests.size(), c.Delivered ? 1u : 0u);
        if (c.Delivered) {
            const ParsedRequest handshake(requests[0]);
            EXPECT_EQ(handshake.Values("bundle-data"), std::vector<std::string>{"True"});
            EXPECT_EQ(handshake.Body, system);
        }
    }
}

// Once bytes of a post have gone into a kept connection the peer may have taken them (and acted
// on them): a connection that ends under the post fails it, and it is never sent again.
TEST(MessageSender, APostCutOffAfterItsFirstBytesIsNotSentAgain) {
    RawServer server(RawServer::Mode::Answer);
    std::atomic<size_t> taken{0};
    server.SetFirst([&taken](int socket, const std::function<bool()>& read, const std::atomic<bool>& stop) {
        if (!read())
            return;
        // Offered to keep, so the next post comes on this connection.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)!::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL);
        // A few bytes of the next request, then the end.
        while (!stop) {
            pollfd ready{socket, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            char part[16];
            const ssize_t got = ::recv(socket, part, sizeof part, 0);
            taken = got > 0 ? size_t(got) : 0;
            return;
        }
    });
    MessageSender sender;
    EXPECT_EQ(Send(sender, MessagePost(server.Url(), "{\"n\":0}")).Status, 200);
    const PostOutcome cut =
        Send(sender, MessagePost(server.Url(), "{\"n\":1,\"padding\":\"" + QByteArray(1000, 'p') + "\"}"));
    EXPECT_EQ(cut.Status, 0);
    EXPECT_FALSE(cut.Error.isEmpty());
    EXPECT_GT(taken.load(), 0u) << "the peer took part of the request";
    EXPECT_EQ(Send(sender, MessagePost(server.Url(), "{\"n\":2}")).Status, 200);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(ParsedRequest(requests[0]).Body, "{\"n\":0}");
    EXPECT_EQ(ParsedRequest(requests[1]).Body, "{\"n\":2}");
    EXPECT_EQ(server.Accepted(), 2);
}

// The exchange in flight and the posts queued behind it are each told they ended unsent.
TEST(MessageSender, DestructionAbortsAHungExchangeAndEndsEveryPost) {
    RawServer silent(RawServer::Mode::Hold);
    auto sender = std::make_unique<MessageSender>();
    OutboundPost hung = MessagePost(silent.Url(), "{}");
    hung.Timeout = 10min;
    const SentPost inFlight(*sender, hung);
    const SentPost queued(*sender, hung);
    ASSERT_TRUE(eventually([&] { return silent.Requests().size() == 1; }));
    EXPECT_FALSE(inFlight.Ended());

    QElapsedTimer clock;
    clock.start();
    sender.reset();
    // Nowhere near the post's own time-out; the exact time is not the point.
    EXPECT_LT(clock.elapsed(), 30000);
    for (const SentPost* post : {&inFlight, &queued}) {
        ASSERT_TRUE(post->Ended());
        EXPECT_EQ(post->Outcome().Status, 0);
        EXPECT_FALSE(post->Outcome().Error.isEmpty());
    }
    EXPECT_EQ(silent.Requests().size(), 1u) << "the queued post was dropped, not sent";

    // Closed before its thread has got going, with a post handed in.
    for (int i = 0; i < 20; ++i) {
        std::optional<SentPost> early;
        {
            MessageSender brief;
            early.emplace(brief, hung);
        }
        ASSERT_TRUE(early->Ended());
        EXPECT_FALSE(early->Outcome().Error.isEmpty());
    }
}

// The outcome comes from the sender's own thread: the window's thread may wait for it without
// turning its event loop.
TEST(MessageSender, AnOutcomeComesWithoutTheCallersEventLoop) {
    ASSERT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
    RecordingServer server;
    MessageSender sender;
    bool eventRan = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { eventRan = true; }, Qt::QueuedConnection);

    EXPECT_EQ(Send(sender, MessagePost(server.Url(), "{}")).Status, 200);
    EXPECT_FALSE(eventRan) << "an event ran while the outcome was waited for";
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(eventRan);
}

TEST(MessageSender, PostsFromManyThreadsKeepEachThreadsOrder) {
    RecordingServer server;
    MessageSender sender;
    constexpr int Threads = 4, PerThread = 5;
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                const Json data{{"thread", t}, {"i", i}};
                if (Send(sender, MessagePost(server.Url(), MessageBody(QStringLiteral("n"), data))).Status ==
                    200)
                    ++answered;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(answered, Threads * PerThread);
    std::vector<int> next(Threads, 0);
    for (const auto& request : server.Requests()) {
        const Json data = Json::parse(request.Body)["data"];
        EXPECT_EQ(data["i"], next[data["thread"].get<int>()]++);
    }
    EXPECT_EQ(next, std::vector<int>(Threads, PerThread));
}

} // namespace
