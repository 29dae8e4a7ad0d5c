// The bridge's rules that need no window: the site, hashtags, tokens, parameter conversions,
// the method table, the message-dialog request and the window verbs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QJsonObject>
#include <QWidget>

#include "bridge/message_dialog_request.h"
#include "bridge/method_table.h"
#include "bridge/page_bridge.h"
#include "bridge/request_gate.h"
#include "bridge/site_origin.h"
#include "bridge/window_verbs.h"
#include "core/json_parameters.h"
#include "totp/auth_token.h"

using namespace TessavinBundle;

// Scheme and host compare without case. The port compares as a whole number, and 443 matches an
// https base that names no port. The base's path is ignored, so "/other" is inside a base of
// "/app". Outside are: a host that only starts with the site's host, another scheme, another name
// for the same address such as localhost, a URL with no host, and any URL checked against an empty
// base.
TEST(Site, OnlyTheBaseURLsSchemeHostAndPortAreInside) {
    struct Case {
        const char* url;
        const char* base;
        bool inside;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/index.html", "http://127.0.0.1:8080", true},
        {"HTTP://127.0.0.1:8080/Page#A", "http://127.0.0.1:8080", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"http://127.0.0.1:80801/", "http://127.0.0.1:8080", false},
        {"http://127.0.0.1:808/", "http://127.0.0.1:8080", false},
        {"https://127.0.0.1:8080/", "http://127.0.0.1:8080", false},
        {"http://localhost:8080/", "http://127.0.0.1:8080", false},
        {"https://example.com.evil.net/", "https://example.com", false},
        {"https://EXAMPLE.com/app", "https://example.com", true},
        {"https://example.com:443/", "https://example.com", true},
        {"https://example.com:8443/", "https://example.com", false},
        {"https://example.com/other", "https://example.com/app", true},
        {"about:blank", "http://127.0.0.1:8080", false},
        {"data:text/html,hello", "http://127.0.0.1:8080", false},
        {"http://127.0.0.1:8080/", "", false},
    };
    // Every row shares one assertion, so printing the pair on failure is what names the failing
    // row.
    for (const Case& c : cases)
        EXPECT_EQ(IsInsideSite(QUrl(QString::fromUtf8(c.url)), QUrl(QString::fromUtf8(c.base))), c.inside)
            << c.url << " against " << c.base;
}

// An origin is the lowercase scheme and host, plus a port only when it differs from the scheme's
// default, with no path or trailing slash. An IPv6 host keeps its brackets. A URL without a host,
// such as about:blank, has the empty origin.
TEST(Site, OriginIsWrittenAsABrowserWritesIt) {
    EXPECT_EQ(SiteOrigin(QUrl("http://127.0.0.1:8080")), "http://127.0.0.1:8080");
    EXPECT_EQ(SiteOrigin(QUrl("HTTPS://Example.COM:443/app/")), "https://example.com");
    EXPECT_EQ(SiteOrigin(QUrl("http://[::1]:9000/x")), "http://[::1]:9000");
    EXPECT_EQ(SiteOrigin(QUrl("about:blank")), "");
}

// A missing hashtag (nullopt) differs from an empty one: a URL with no '#' has none, while "page#"
// and "page##b" have an empty one.
TEST(Site, HashtagIsTheTextBetweenTheFirstAndTheNextHash) {
    const auto hashtag = [](const char* url) { return HashtagOf(QUrl(QString::fromUtf8(url))); };
    EXPECT_EQ(hashtag("http://h/page#a#b"), QString("a"));
    // An encoded hash, %23, ends the hashtag as a literal one does. Other escapes, such as %20
    // below, are kept as they are and not decoded.
    EXPECT_EQ(hashtag("http://h/page#a%23b"), QString("a"));
    EXPECT_EQ(hashtag("http://h/page#A"), QString("A"));
    EXPECT_EQ(hashtag("http://h/page#"), QString(""));
    EXPECT_EQ(hashtag("http://h/page##b"), QString(""));
    EXPECT_EQ(hashtag("http://h/page#a%20b"), QString("a%20b"));
    EXPECT_EQ(hashtag("http://h/page"), std::nullopt);
    // The '#' after an empty query value still starts the fragment, so the hashtag here is empty
    // rather than absent.
    EXPECT_EQ(hashtag("http://h/page?q=#"), QString(""));
}

// The page says how long an argument sent in pieces will be; only a whole number in range makes
// room for it.
TEST(PageBridge, APiecesLengthFromThePageIsCheckedBeforeAnyRoomIsMade) {
    // Zero is a valid length, and MaxAssembledBytes itself is still allowed, so the upper bound is
    // inclusive.
    EXPECT_EQ(PageBridge::PieceReservation(0), 0);
    EXPECT_EQ(PageBridge::PieceReservation(3000000), 3000000);
    EXPECT_EQ(PageBridge::PieceReservation(double(PageBridge::MaxAssembledBytes)),
              PageBridge::MaxAssembledBytes);
    // None of these is a whole value in range: NaN, a negative, a fraction, one past the maximum,
    // and 1e300 and infinity, which no integer type can hold. All of them must be refused before
    // they could serve as a size.
    for (const double bad : {std::nan(""), -1.0, 0.5, 1e300, double(PageBridge::MaxAssembledBytes) + 1,
                             std::numeric_limits<double>::infinity()})
        EXPECT_EQ(PageBridge::PieceReservation(bad), std::nullopt) << bad;
}

// Each decimal digit is written as the two hex digits of its ASCII character. For example, 42817
// is '4','2','8','1','7', that is 34 32 38 31 37, giving "3432383137"; 0 gives "30".
TEST(AuthToken, DigitsAreHexEncodedCharacterByCharacter) {
    EXPECT_EQ(EncodeAuthToken(42817), "3432383137");
    EXPECT_EQ(EncodeAuthToken(0), "30");
    EXPECT_EQ(DecodeAuthToken("3432383137"), 42817u);
    // "30" decodes to the digit 0, so a leading one leaves the value unchanged.
    EXPECT_EQ(DecodeAuthToken("303432383137"), 42817u) << "leading zeros are allowed";
    // Refused here: empty or odd-length text, pairs that are not hex, hex pairs that are not digit
    // characters ("4142", "3a"), a sign or a space. The last entry is twenty-three 1 digits, a
    // value larger than any quint64.
    for (const char* bad :
         {"", "3", "zz34", "4142", "3a", "-31", "30 31", "3131313131313131313131313131313131313131313131"})
        EXPECT_EQ(DecodeAuthToken(QString::fromLatin1(bad)), std::nullopt) << bad;
}

// Conversions are loose: numbers and booleans read as their text and null as the empty text. The
// text "true", a nonzero number and "42 apples" all read as true. Integer takes a string's leading
// digits (42), truncates 1.5 to 1 and gives 0 for "true".
TEST(Parameters, ValuesConvertLikeDynamicValues) {
    const Json p = Json::parse(R"({"n": 12, "f": 1.5, "t": "true", "s": "42 apples", "b": false,
                                   "z": null, "o": {}, "a": [1]})");
    EXPECT_EQ(Parameters::Text(p, "n"), "12");
    EXPECT_EQ(Parameters::Text(p, "f"), "1.5");
    EXPECT_EQ(Parameters::Text(p, "b"), "false");
    EXPECT_EQ(Parameters::Text(p, "z"), "");
    EXPECT_TRUE(Parameters::Boolean(p, "t"));
    EXPECT_TRUE(Parameters::Boolean(p, "n"));
    EXPECT_TRUE(Parameters::Boolean(p, "s"));
    EXPECT_FALSE(Parameters::Boolean(p, "b"));
    EXPECT_EQ(Parameters::Integer(p, "s"), 42);
    EXPECT_EQ(Parameters::Integer(p, "f"), 1);
    EXPECT_EQ(Parameters::Integer(p, "t"), 0);
    // Only a missing key with no fallback throws; a given fallback is returned as it is.
    EXPECT_EQ(Parameters::Text(p, "missing", "fallback"), "fallback");
    EXPECT_THROW(Parameters::Text(p, "missing"), MalformedRequest);
    // Objects and arrays never convert, and parameters that are not an object are malformed
    // whatever the key. 1e300 throws instead of being forced into an integer.
    EXPECT_THROW(Parameters::Text(p, "o"), MalformedRequest);
    EXPECT_THROW(Parameters::Integer(p, "a"), MalformedRequest);
    EXPECT_THROW(Parameters::Text(Json::array({1}), "n"), MalformedRequest);
    EXPECT_THROW(Parameters::Text(Json("text"), "n"), MalformedRequest);
    EXPECT_THROW(Parameters::Integer(Json::parse(R"({"v": 1e300})"), "v"), MalformedRequest);
}

// Names match whole and without case, and only the first row for a name runs, so the upper-case
// duplicate never does. "internal_alph" gets no prefix match. A name with no row goes to the
// fallback in the page's own spelling, and Dispatch then returns false even though the fallback
// ran.
TEST(MethodTable, FirstRowWhoseNameMatchesIgnoringCaseRuns) {
    MethodTable table;
    QStringList ran;
    table.Add("internal_alpha", [&](const Json&) { ran << "alpha"; });
    table.Add("INTERNAL_ALPHA", [&](const Json&) { ran << "second alpha"; });
    // The row receives the parameters as given, so an array arrives unchanged and dumps as "[1]".
    table.Add("internal_beta", [&](const Json& p) { ran << QString::fromStdString(p.dump()); });
    table.SetFallback([&](const QString& name, const Json&) { ran << "other " + name; });

    EXPECT_TRUE(table.Dispatch("Internal_Alpha", Json::object()));
    EXPECT_TRUE(table.Dispatch("internal_BETA", Json::array({1})));
    EXPECT_FALSE(table.Dispatch("barcode", Json::object()));
    EXPECT_FALSE(table.Dispatch("internal_alph", Json::object()));
    EXPECT_EQ(ran, QStringList({"alpha", "[1]", "other barcode", "other internal_alph"}));

    // An answer goes under the row's own spelling, whatever the page's.
    QStringList answered;
    // This table is built with a callback that receives each row's answer together with the row's
    // name. With no fallback set, an unknown name just returns false and nothing is answered.
    MethodTable answering([&](const QString& name, const Json&) { answered << name; });
    answering.Add("internal_beta", Shape::Any(), [](const Json&) { return Answer(Json::object()); });
    EXPECT_TRUE(answering.Dispatch("INTERNAL_beta", Json::object()));
    EXPECT_FALSE(answering.Dispatch("internal_gamma", Json::object()));
    EXPECT_EQ(answered, QStringList({"internal_beta"}));
}

TEST(MessageDialogRequest, ButtonsStartFromTheDialogsOrTheSharedDefaults) {
    // Only sessionId and id are required, and an empty id is accepted and kept empty.
    const auto only = ReadMessageDialogRequest(Json::parse(R"({"sessionId": "s", "id": ""})"));
    EXPECT_EQ(only.Id, "");
    EXPECT_EQ(only.Dialog.Title, "");
    // Without further keys, the dialog has no title and the note icon, only the action button
    // shows, and there is no parent window.
    EXPECT_EQ(only.Dialog.Icon, MessageDialog::NoteIcon);
    EXPECT_TRUE(only.Dialog.ActionButton.Visible);
    EXPECT_FALSE(only.Dialog.CancelButton.Visible);
    EXPECT_FALSE(only.Dialog.AlternateButton.Visible);
    EXPECT_EQ(only.Dialog.Parent, nullptr);

    // Numbers are taken as text (id 7 becomes "7", message 12 becomes "12"), and icon 2 reads as
    // the stop icon.
    const auto full = ReadMessageDialogRequest(Json::parse(R"({"sessionId": "s", "id": 7, "title": "T",
        "message": 12, "explanation": "E", "icon": 2, "cancelButton": {"caption": "Stop"},
        "alternateButton": {"visible": false}, "actionButton": {}})"));
    EXPECT_EQ(full.Id, "7");
    EXPECT_EQ(full.Dialog.Message, "12");
    EXPECT_EQ(full.Dialog.Icon, MessageDialog::StopIcon);
    // A button object fills in only the keys it has. The cancel button, given just a caption,
    // comes out visible, marked Default and not marked Cancel. An empty actionButton keeps the
    // caption "OK", and "visible": false hides the alternate button.
    EXPECT_EQ(full.Dialog.CancelButton.Caption, "Stop");
    EXPECT_TRUE(full.Dialog.CancelButton.Visible);
    EXPECT_TRUE(full.Dialog.CancelButton.Default);
    EXPECT_FALSE(full.Dialog.CancelButton.Cancel);
    EXPECT_FALSE(full.Dialog.AlternateButton.Visible);
    EXPECT_EQ(full.Dialog.ActionButton.Caption, "OK");

    // The answer is compact JSON with id before button.
    EXPECT_EQ(MessageDialogAnswer("7", 1).dump(), R"({"id":"7","button":1})");
}

TEST(MessageDialogRequest, MissingKeysAndButtonsThatAreNoObjectsAreMalformed) {
    // A missing required key, a top-level array, or a button given as a string or an array makes
    // the request malformed instead of falling back to defaults.
    for (const char* text : {R"({"id": "1"})", R"({"sessionId": "s"})", R"([])",
                             R"({"sessionId": "s", "id": "1", "cancelButton": "Cancel"})",
                             R"({"sessionId": "s", "id": "1", "actionButton": [true]})"})
        EXPECT_THROW(ReadMessageDialogRequest(Json::parse(text)), MalformedRequest) << text;
}

TEST(WindowVerbs, VerbsApplyIgnoringCaseAndOthersDoNothing) {
    QWidget window;
    window.show();
    // Verbs match without case, and each applied one returns true and changes the real widget
    // state checked after it.
    EXPECT_TRUE(ApplyWindowVerb(window, "HIDE"));
    EXPECT_TRUE(window.isHidden());
    EXPECT_TRUE(ApplyWindowVerb(window, "Show"));
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(ApplyWindowVerb(window, "minimize"));
    EXPECT_TRUE(window.isMinimized());
    EXPECT_TRUE(ApplyWindowVerb(window, "restore"));
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(ApplyWindowVerb(window, "maximize"));
    EXPECT_TRUE(window.isMaximized());
    EXPECT_FALSE(ApplyWindowVerb(window, "explode"));
    // Text is not trimmed: "close " with a trailing space is no verb. Like an unknown verb, it
    // returns false and leaves the window shown.
    EXPECT_FALSE(ApplyWindowVerb(window, "close "));
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(ApplyWindowVerb(window, "CLOSE"));
    EXPECT_FALSE(window.isVisible());
}

TEST(RequestGate, SortsHandshakesCallsAndWhatAStrangerWouldSend) {
    // The gate decodes the first argument as a token and asks this function whether the code is
    // valid; here only 42817 is.
    const RequestGate gate([](quint64 code) { return code == 42817; });
    const QString good = EncodeAuthToken(42817);
    const QString call = QStringLiteral(R"({"method": "internal_settingRead", "parameters": {"name": "n"}})");

    // A handshake needs at least one argument and a call needs its request text, so either kind
    // with no arguments is ignored.
    EXPECT_EQ(gate.Admit("internal_sessionId", {}).Kind, PageRequest::Ignored);
    EXPECT_EQ(gate.Admit(good, {}).Kind, PageRequest::Ignored);
    // The handshake name matches without case. The session id is the first argument and later ones
    // are dropped; a number becomes its text, so 42 gives "42".
    const PageRequest handshake = gate.Admit("INTERNAL_SESSIONID", {"abc", "ignored"});
    EXPECT_EQ(handshake.Kind, PageRequest::Handshake);
    EXPECT_EQ(handshake.SessionId, "abc");
    EXPECT_EQ(gate.Admit("internal_sessionid", {42}).SessionId, "42");

    const PageRequest admitted = gate.Admit(good, {call});
    EXPECT_EQ(admitted.Kind, PageRequest::Call);
    EXPECT_EQ(admitted.Method, "internal_settingRead");
    EXPECT_EQ(admitted.Parameters, Json::parse(R"({"name": "n"})"));
    // "30" is a leading zero digit, so this token still decodes to 42817.
    EXPECT_EQ(gate.Admit("303432383137", {call}).Kind, PageRequest::Call) << "leading zeros";
    // Null parameters are accepted and reach the call as null.
    EXPECT_TRUE(gate.Admit(good, {R"({"method": "x", "parameters": null})"}).Parameters.is_null());

    // These are ignored, not thrown: a code the function rejects, a token that is not hex, text
    // that is not JSON, and a request sent as an object rather than as text.
    for (const QJsonArray& ignored : {QJsonArray{call}, QJsonArray{QJsonObject{{"method", "x"}}}})
        EXPECT_EQ(gate.Admit(EncodeAuthToken(42818), ignored).Kind, PageRequest::Ignored);
    EXPECT_EQ(gate.Admit("not hex", {call}).Kind, PageRequest::Ignored);
    EXPECT_EQ(gate.Admit(good, {"{no json"}).Kind, PageRequest::Ignored);
    EXPECT_EQ(gate.Admit(good, {QJsonObject{{"method", "x"}, {"parameters", QJsonObject{}}}}).Kind,
              PageRequest::Ignored);

    // Text that parses but has the wrong form throws instead. That covers not an object, either
    // key missing, a method that is not a string, and parameters that are a string, number or
    // boolean.
    for (const char* malformed :
         {R"([])", R"("text")", R"({"parameters": {}})", R"({"method": "x"})",
          R"({"method": {}, "parameters": {}})", R"({"method": "x", "parameters": "p"})",
          R"({"method": "x", "parameters": 3})", R"({"method": "x", "parameters": true})"})
        EXPECT_THROW(gate.Admit(good, {QString::fromUtf8(malformed)}), MalformedRequest) << malformed;
    // A session id given as an array is malformed too.
    EXPECT_THROW(gate.Admit("internal_sessionId", QJsonArray{QJsonValue(QJsonArray{1})}), MalformedRequest);
}

// A value nested deeper than the limit would overflow the stack wherever it is copied; the
// limit holds for the page's text and for a long one assembled from pieces alike.
TEST(RequestGate, RequestsNestedDeeperThanTheLimitAreMalformed) {
    // Every code is accepted here, so only the request's nesting decides.
    const RequestGate gate([](quint64) { return true; });
    const QString token = EncodeAuthToken(1);
    // The request's own object is one level, the rest is an array in "parameters".
    const auto request = [](size_t depth) {
        // Depth 3, for example, gives {"method": "m", "parameters": [[]]}: the outer object plus
        // two arrays.
        const size_t arrays = depth - 1;
        return R"({"method": "m", "parameters": )" + std::string(arrays, '[') + std::string(arrays, ']') +
               "}";
    };
    // MaxNesting itself is allowed and one more level is not. 200000 levels must also come out as
    // malformed rather than crash.
    for (const size_t depth : {RequestGate::MaxNesting, RequestGate::MaxNesting + 1, size_t(200000)}) {
        const bool allowed = depth <= RequestGate::MaxNesting;
        std::string pieces = request(depth);
        const QJsonArray arguments{QString::fromStdString(pieces)};
        if (allowed) {
            EXPECT_EQ(gate.Admit(token, arguments).Kind, PageRequest::Call) << depth;
            // With a pointer to assembled text, the arguments hold only a null and the request is
            // read from that text instead.
            EXPECT_EQ(gate.Admit(token, {QJsonValue()}, &pieces).Kind, PageRequest::Call) << depth;
        } else {
            EXPECT_THROW(gate.Admit(token, arguments), MalformedRequest) << depth;
            EXPECT_THROW(gate.Admit(token, {QJsonValue()}, &pieces), MalformedRequest) << depth;
        }
    }
}

// The gate builds the request's value itself (taking texts over instead of copying them), from
// the page's text or from the UTF-8 pieces of a long one: either way it is the value a plain
// parse gives, in the same key order.
TEST(RequestGate, ParsesEveryJsonValueAsAPlainParseWould) {
    const RequestGate gate([](quint64) { return true; });
    const QString token = EncodeAuthToken(1);
    // The cases hold keys out of order, a duplicate key, the largest unsigned 64-bit value, an
    // escaped surrogate pair, mixed nesting, a top-level array, an empty object and null. Each
    // must dump exactly as Json::parse's value does.
    for (const char* parameters :
         {R"({"b": 1, "a": [true, false, null, -5, 18446744073709551615, 2.5e-3, "x\u00e9\ud83d\ude00"]})",
          R"({"nested": {"deeper": [[], {}, [{"k": [1, {"z": 0}]}]], "after": "t"}, "last": {}})",
          R"({"twice": 1, "other": 2, "twice": 3})", R"([1, [2, [3]], {"x": []}])", R"({})", R"(null)"}) {
        const std::string text = std::string(R"({"method": "m", "parameters": )") + parameters + "}";
        const Json expected = Json::parse(text)["parameters"];
        EXPECT_EQ(gate.Admit(token, {QString::fromStdString(text)}).Parameters.dump(), expected.dump())
            << text;
        // Admit takes the assembled text over and leaves it empty, so it gets a copy and not the
        // shared text.
        std::string pieces = text;
        EXPECT_EQ(gate.Admit(token, {QJsonValue()}, &pieces).Parameters.dump(), expected.dump()) << text;
        EXPECT_TRUE(pieces.empty()) << "the assembled text is given up once parsed";
    }
    // Long texts, which the gate takes over from the parser, beside short ones, which it copies.
    const std::string longText = R"({"method": "m", "parameters": {"a": "x", "big": ")" +
                                 std::string(100000, 'b') + R"(", "after": "y", "list": ["z", ")" +
                                 std::string(70000, 'c') + R"(", "w"]}})";
    // The long values also carry escapes, a two-byte UTF-8 character and a long key, so a text
    // taken over must be decoded exactly as the parser decodes it.
    const std::string escaped = std::string(70000, 'e') + "\\\"q\\n";
    const std::string wide = std::string(70000, 'w') + "\xC3\xA9";
    const std::string oddLong = R"({"method": "m", "parameters": {")" + std::string(80000, 'k') +
                                R"(": 1, "e": ")" + escaped + R"(", "w": ")" + wide + R"(", "tail": [")" +
                                std::string(65536, 't') + R"("], "short": "tessavinbundle-text-0-0"}})";
    for (const std::string& text : {longText, oddLong}) {
        std::string assembled = text;
        EXPECT_EQ(gate.Admit(token, {QJsonValue()}, &assembled).Parameters.dump(),
                  Json::parse(text)["parameters"].dump());
    }
    // Escapes, quotes, wide and control characters at every place within a block of eight.
    for (size_t offset = 0; offset < 9; ++offset) {
        for (const std::string special : {"\\\"", "\\\\", "\\n", "\xC3\xA9", "\x7f", "\\u0001"}) {
            const std::string text = R"({"method": "m", "parameters": {"s": ")" +
                                     std::string(70000 + offset, 'a') + special + std::string(offset, 'b') +
                                     R"(", "n": ")" + std::string(70000, 'n') + R"("}})";
            std::string assembled = text;
            EXPECT_EQ(gate.Admit(token, {QJsonValue()}, &assembled).Parameters.dump(),
                      Json::parse(text)["parameters"].dump())
                << offset << " " << special;
        }
    }
    // A text cut off inside a long string is ignored, like any other text that is not JSON; it is
    // not thrown.
    std::string unterminated = R"({"method": "m", "parameters": {"a": ")" + std::string(70000, 'u');
    EXPECT_EQ(gate.Admit(token, {QJsonValue()}, &unterminated).Kind, PageRequest::Ignored);

    std::string broken = R"({"method": "m", "parameters": {"a": [1, 2}})";
    // Mismatched brackets are ignored the same way.
    EXPECT_EQ(gate.Admit(token, {QJsonValue()}, &broken).Kind, PageRequest::Ignored);
    std::string session = "from pieces";
    // A handshake read from pieces takes the assembled text as the session id as it stands,
    // without parsing it as JSON.
    EXPECT_EQ(gate.Admit("internal_sessionId", {QJsonValue()}, &session).SessionId, "from pieces");
}

// A page's string may hold a surrogate without its other half. The text is read as its UTF-8
// (where such a half is "?"), as the pieces of a long one are: the half never takes the
// character after it along.
TEST(RequestGate, ALoneSurrogateIsReadAsInTheTextsUtf8) {
    const RequestGate gate([](quint64) { return true; });
    const QString token = EncodeAuthToken(1);
    // The string is built from raw UTF-16 units so that an unpaired surrogate can be placed in the
    // QString.
    const auto text = [](std::u16string_view units) {
        return QString::fromUtf16(units.data(), qsizetype(units.size()));
    };
    struct Case {
        QString request;
        const char* method;
    };
    const Case cases[] = {
        {text(u"{\"method\": \"m\xD800\", \"parameters\": {}}"), "m?"},
        {text(u"{\"method\": \"m\xDC00\", \"parameters\": {}}"), "m?"},
        {text(u"{\"method\": \"\xDC00\xD800m\", \"parameters\": {}}"), "??m"},
        {text(u"{\"method\": \"\xD83D\xDE00\", \"parameters\": [\"\xD800\"]}"), "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        const PageRequest request = gate.Admit(token, {c.request});
        ASSERT_EQ(request.Kind, PageRequest::Call) << c.method;
        EXPECT_EQ(request.Method, QString::fromUtf8(c.method));
        // toStdString yields the same UTF-8, so the pieces path sees the bytes the text path
        // reads, and both must agree.
        std::string pieces = c.request.toStdString();
        const PageRequest long_ = gate.Admit(token, {QJsonValue()}, &pieces);
        EXPECT_EQ(request.Method, long_.Method);
        EXPECT_EQ(request.Parameters, long_.Parameters);
    }
    // A half at the very end takes nothing with it, and the text is still no JSON.
    EXPECT_EQ(gate.Admit(token, {text(u"{\"method\": \"m\", \"parameters\": {}}\xD800")}).Kind,
              PageRequest::Ignored);
}
