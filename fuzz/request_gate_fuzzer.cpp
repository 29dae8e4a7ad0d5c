// libFuzzer harness for the request gate. The gate's verify accepts one code, so a request that
// carries its token reaches the JSON reading behind it. The input is cut into fields:
//
//   byte 0, bits 0-1  what the page wrote in place of a method name: 0 the token, 1 the session
//                     handshake's name, 2 and 3 the input's own text up to its first NUL
//   byte 0, bit 2     argument 0 comes as a long text assembled from pieces (its UTF-8) rather
//                     than as a string in the arguments
//   byte 0, bit 3     the argument's bytes are UTF-16 code units (little-endian, lone
//                     surrogates and all), as a page's string may hold them, rather than UTF-8
//   byte 0, bits 4-5  argument 0's kind in the arguments: 0 the text, 1 a number, 2 an object,
//                     3 none at all
//   the rest          [method NUL] argument
//
// When argument 0 comes in pieces, the first few 0x01 in it stand for 64 KiB of "A" each, so that
// the long plain texts the gate sets aside before the parse are within reach of small inputs
// (only there, and only a few: each costs the run more time than a thousand short inputs).
//
// The gate may answer or raise MalformedRequest, nothing else. A call it admits must be what a
// plain parse of the same text reads (method and parameters), and a text that parses as a
// request is never ignored.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "bridge/request_gate.h"
#include "core/json_parameters.h"
#include "totp/auth_token.h"

namespace {

using namespace TessavinBundle;

constexpr quint64 Code = 123456;
constexpr std::size_t LongRun = 64 * 1024;
constexpr int LongRuns = 3;

[[noreturn]] void fail(const char* what, const QString& text) {
    std::fprintf(stderr, "request gate: %s\nargument: %.400s\n", what, text.toUtf8().constData());
    std::abort();
}

QString argumentText(const std::uint8_t* data, std::size_t size, bool utf16, bool expand) {
    QString text;
    int runs = expand ? 0 : LongRuns;
    if (utf16) {
        for (std::size_t i = 0; i + 1 < size; i += 2) {
            const char16_t unit = char16_t(data[i] | data[i + 1] << 8);
            if (unit == 1 && runs++ < LongRuns)
                text += QString(qsizetype(LongRun), QLatin1Char('A'));
            else
                text += QChar(unit);
        }
        return text;
    }
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 1 && runs++ < LongRuns)
            bytes.append(LongRun, 'A');
        else
            bytes += char(data[i]);
    }
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

// The deepest nesting of value, its own level included; iterative, as a fuzzed value may be deep.
std::size_t depthOf(const Json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [at, depth] = pending.back();
        pending.pop_back();
        if (!at->is_structured())
            continue;
        deepest = std::max(deepest, depth);
        for (const Json& member : *at)
            pending.emplace_back(&member, depth + 1);
    }
    return deepest;
}

// What the gate must make of a call's text, read by a plain parse of its UTF-8.
void checkCall(const RequestGate& gate, const QString& token, const QJsonArray& arguments,
               const QString& text, bool asLong) {
    const std::string utf8 = text.toStdString();
    const Json plain = Json::parse(utf8, nullptr, /*allow_exceptions=*/false);
    const bool readable = !plain.is_discarded() && depthOf(plain) <= RequestGate::MaxNesting;
    const bool request = readable && plain.is_object() && plain.contains("method") &&
                         !plain["method"].is_structured() && plain.contains("parameters") &&
                         (plain["parameters"].is_structured() || plain["parameters"].is_null());
    std::string pieces = utf8;
    PageRequest admitted;
    try {
        admitted = gate.Admit(token, arguments, asLong ? &pieces : nullptr);
    } catch (const MalformedRequest&) {
        if (request)
            fail("a well-formed request was refused as malformed", text);
        return;
    }
    if (admitted.Kind == PageRequest::Handshake)
        fail("an authenticated call was taken for a handshake", text);
    if (admitted.Kind == PageRequest::Ignored) {
        if (readable)
            fail("a request that parses was ignored", text);
        return;
    }
    if (!request)
        fail("a text that is no request was admitted", text);
    if (admitted.Method != Parameters::ToText(plain["method"], "method"))
        fail("the method is not the one the text names", text);
    if (admitted.Parameters != plain["parameters"])
        fail("the parameters are not the ones the text holds", text);
    if (asLong && !pieces.empty())
        fail("the long text was kept after the parse", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    static const RequestGate gate([](quint64 code) { return code == Code; });
    static const QString token = EncodeAuthToken(Code);

    const std::uint8_t form = data[0];
    const int methodForm = form & 3;
    const bool asLong = form & 4;
    const bool utf16 = form & 8;
    const int kind = (form >> 4) & 3;
    const std::uint8_t* rest = data + 1;
    std::size_t restSize = size - 1;

    QString method = methodForm == 0 ? token : QStringLiteral("internal_sessionId");
    if (methodForm >= 2) {
        std::size_t end = 0;
        while (end < restSize && rest[end] != 0)
            ++end;
        method = QString::fromUtf8(reinterpret_cast<const char*>(rest), qsizetype(end));
        rest += std::min(end + 1, restSize);
        restSize -= std::min(end + 1, restSize);
    }
    const QString text = argumentText(rest, restSize, utf16, asLong);

    QJsonArray arguments;
    switch (kind) {
    case 0:
        arguments.append(asLong ? QJsonValue() : QJsonValue(text));
        break;
    case 1:
        arguments.append(double(restSize) / 3);
        break;
    case 2:
        arguments.append(QJsonObject{{QStringLiteral("method"), text}});
        break;
    default:
        break;
    }

    if (gate.Authenticates(method) && kind == 0) {
        checkCall(gate, method, arguments, text, asLong);
        return 0;
    }
    std::string pieces = text.toStdString();
    try {
        const PageRequest request = gate.Admit(method, arguments, asLong ? &pieces : nullptr);
        // The pieces come as UTF-8, in which a lone surrogate has become "?".
        if (request.Kind == PageRequest::Handshake && asLong &&
            request.SessionId != QString::fromStdString(text.toStdString()))
            fail("the session id is not the text the page sent", text);
    } catch (const MalformedRequest&) {
    }
    return 0;
}
