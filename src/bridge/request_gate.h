#pragma once
// The one gate every page request passes before the method table: the handshake form, the
// auth token, the JSON of argument 0 and its two keys. What a stranger would send (no
// arguments, a token that does not verify, an argument that is no JSON text) is ignored
// without a word; an authenticated request that is malformed raises MalformedRequest, which
// the caller logs and drops.

#include <functional>
#include <string>

#include <QJsonArray>
#include <QString>

#include "core/json.h"

namespace TessavinBundle {

struct PageRequest {
    enum Kinds { Ignored, Handshake, Call };
    Kinds Kind = Ignored;
    // Handshake: the page's session id.
    QString SessionId;
    // Call: the method name as the page wrote it, and its parameters (an object, an array, or
    // null for an absent value).
    QString Method;
    Json Parameters;
};

class RequestGate {
public:
    // The deepest nesting of arrays and objects a request's JSON may have, its own object
    // included; the channel carries no argument deeper either. Copying, comparing or writing out
    // a parsed value recurses once per level, so a deeper one, handed to the application, could
    // end the process on a stack overflow. Deeper requests are malformed.
    static constexpr size_t MaxNesting = 1000;

    // verify checks a decoded one-time code.
    explicit RequestGate(std::function<bool(quint64)> verify) : mVerify(std::move(verify)) {}

    // True when token (what the page writes in place of a method name) is an auth token whose
    // code verifies now.
    bool Authenticates(const QString& token) const;

    // longFirst, when given, is argument 0 as UTF-8 text (a long one, which the page sent in
    // pieces; its place in arguments holds nothing of use). It is consumed.
    PageRequest Admit(const QString& method, const QJsonArray& arguments,
                      std::string* longFirst = nullptr) const;

private:
    std::function<bool(quint64)> mVerify;
};

} // namespace TessavinBundle
