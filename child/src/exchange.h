#pragma once
// One request on a connection and its answer: the parsed request (its path decoded, its
// query at hand) and the ways of answering it, written with Beast over the connection's
// blocking side. Whether the connection stays for a next request is decided here too.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "connection.h"

namespace TessavinBundleWeb {

class Exchange {
public:
    using Status = boost::beast::http::status;
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // last: the connection may take no request after this one. keepAliveSeconds: how long
    // the connection waits for a next request, told to the client.
    Exchange(Connection& connection, bool last, int keepAliveSeconds);

    Connection& Client() { return mConnection; }
    Connection::Parser& Parser() { return mConnection.Request(); }
    // The request's head (and its body once read).
    const boost::beast::http::request<boost::beast::http::string_body>& Request() {
        return mConnection.Request().get();
    }
    // Empty when the head could not be read.
    const std::string& Method() const { return mMethod; }
    // The path, percent-decoded, without the query.
    const std::string& Path() const { return mPath; }
    // The first value of a query parameter, decoded ("+" is a blank); empty when absent.
    std::string Query(std::string_view name) const;
    bool IsHead() const { return mMethod == "HEAD"; }
    // The header's first value; empty when absent.
    std::string Header(std::string_view name);

    // A text answer (text/plain, with a line end).
    void AnswerText(Status status, std::string_view text, Headers headers = {});
    // The same, and the connection closes after it: for a request that is refused, whose
    // body may be left unread.
    void Refuse(Status status, std::string_view text);
    void Answer(Status status, std::string_view contentType, std::string body, Headers headers = {});
    // Sends data as it is, without a copy.
    void AnswerShared(std::shared_ptr<const std::string> data, std::string_view contentType, Headers headers);
    // A file's contents; false (nothing sent) when it cannot be opened.
    bool AnswerFile(const std::filesystem::path& file, std::string_view contentType, Headers headers);
    // "100 Continue", for a client that waits for it before its body.
    bool Continue();

    // A chunked answer written piece by piece; the connection closes after it. False when
    // nothing more is to be written (the client has gone, or asked for the head only).
    bool BeginStream(std::string_view contentType, Headers headers);
    bool WriteChunk(std::initializer_list<std::string_view> pieces);
    void EndStream();

    bool Answered() const { return mStatus != 0; }
    int StatusCode() const { return mStatus; }
    // Whether the connection is to close: the request or the answer said so, the answer was
    // the last allowed, the request was not read whole, or writing failed.
    bool Closes() const { return mCloses; }

private:
    // Completes the head of an answer: status, connection headers, extra headers.
    using Head = boost::beast::http::response<boost::beast::http::empty_body>;
    // The head of an answer: status, connection headers, extra headers.
    Head head(Status status, const Headers& headers);
    // Writes head (with the body's length) and body (nothing of it for HEAD).
    void send(Head& head, std::string_view body);

    Connection& mConnection;
    const bool mLast;
    const int mKeepAliveSeconds;
    std::string mMethod;
    std::string mPath;
    std::string mQuery;
    int mStatus = 0;
    bool mCloses = false;
};

} // namespace TessavinBundleWeb
