#include "bridge/request_gate.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <QRandomGenerator>
#include <QVariant>

#include "core/json_parameters.h"
#include "totp/auth_token.h"

namespace TessavinBundle {

namespace {
const QString SessionHandshake = QStringLiteral("internal_sessionId");

// Long plain texts set aside before a parse. A file's Base64 is one long string without escapes;
// the parser would copy it, character by character, into two buffers of its own that grow by
// doubling, and so hold it four times over for a moment. Set aside, it is never parsed at all.
class LongTexts {
public:
    static constexpr size_t MinLength = 64 * 1024;

    LongTexts()
        : mPrefix("tessavinbundle-text-" +
                  QByteArray::number(QRandomGenerator::global()->generate64(), 16).toStdString() + "-") {}

    // Moves every long string literal of text that is printable ASCII without escapes (which a
    // parser would read as exactly those characters) aside, and leaves a marker in its place.
    void SetAside(std::string& text) {
        std::vector<std::pair<size_t, size_t>> spans; // contents, between the quotes
        for (size_t at = 0; at < text.size(); ++at) {
            if (text[at] != '"')
                continue;
            const size_t start = at + 1;
            bool plain = true;
            size_t end = start;
            while (end < text.size()) {
                end = skipPlain(text, end);
                if (end >= text.size())
                    break;
                const auto c = static_cast<unsigned char>(text[end]);
                if (c == '"')
                    break;
                if (c == '\\') {
                    plain = false;
                    end += 2; // the escaped character, which may be a quote
                    continue;
                }
                if (c < 0x20 || c >= 0x80)
                    plain = false;
                ++end;
            }
            if (end >= text.size())
                break;
            if (plain && end - start >= MinLength)
                spans.emplace_back(start, end);
            at = end;
        }
        if (spans.empty())
            return;
        // The rest of the text, with a marker in place of each long one.
        std::string rest;
        size_t setAside = 0;
        for (const auto& [start, end] : spans)
            setAside += end - start;
        rest.reserve(text.size() - setAside + spans.size() * (mPrefix.size() + 20));
        size_t from = 0;
        for (size_t i = 0; i < spans.size(); ++i) {
            rest.append(text, from, spans[i].first - from);
            rest += mPrefix + std::to_string(i);
            from = spans[i].second;
        }
        rest.append(text, from);
        // The longest text keeps the request's own buffer, moved to its front: a copy would
        // take as much memory again, and the time to fill it.
        const auto longest = std::max_element(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
            return a.second - a.first < b.second - b.first;
        });
        for (auto span = spans.begin(); span != spans.end(); ++span)
            mTexts.push_back(span == longest ? std::string()
                                             : text.substr(span->first, span->second - span->first));
        text.erase(longest->second);
        text.erase(0, longest->first);
        mTexts[size_t(longest - spans.begin())] = std::move(text);
        text = std::move(rest);
    }

    // The text a marker stands for, handed over; nullopt for any other string.
    std::optional<std::string> Take(const std::string& value) {
        if (mTexts.empty() || value.size() > mPrefix.size() + 20 ||
            value.compare(0, mPrefix.size(), mPrefix) != 0)
            return std::nullopt;
        // Anything but a whole number after the prefix is no marker: a page's text, taken as it is.
        size_t index = 0;
        const char* digits = value.data() + mPrefix.size();
        const char* end = value.data() + value.size();
        const auto [stop, error] = std::from_chars(digits, end, index);
        if (error != std::errc() || stop != end || digits == end || index >= mTexts.size())
            return std::nullopt;
        return std::move(mTexts[index]);
    }

    // Puts each text back in place of its marker among the values of root, once the whole
    // value is built: a text placed while the parse goes on would be copied whenever its object
    // grows, as an object's members move by copy (their keys are constant).
    void PutBack(Json& root) {
        if (mTexts.empty())
            return;
        std::vector<Json*> pending{&root};
        while (!pending.empty()) {
            Json& value = *pending.back();
            pending.pop_back();
            if (value.is_string()) {
                if (auto text = Take(value.get_ref<const std::string&>()))
                    value.get_ref<std::string&>() = std::move(*text);
            } else if (value.is_structured()) {
                for (Json& member : value)
                    pending.push_back(&member);
            }
        }
    }

private:
    // Skips whole blocks of eight characters that hold no quote, backslash, control character
    // or byte above 0x7f: most of a 140 MB Base64 text, which a look at each character took
    // a fifth of a second to cross. Each test is the usual "has a byte below n" on a word.
    static size_t skipPlain(const std::string& text, size_t at) {
        constexpr std::uint64_t Ones = 0x0101010101010101ULL;
        constexpr std::uint64_t Highs = 0x8080808080808080ULL;
        const auto below = [](std::uint64_t word, std::uint64_t n) { return (word - Ones * n) & ~word; };
        while (at + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, sizeof word);
            const std::uint64_t quote = word ^ (Ones * '"');
            const std::uint64_t backslash = word ^ (Ones * '\\');
            if ((below(quote, 1) | below(backslash, 1) | below(word, 0x20) | word) & Highs)
                break;
            at += 8;
        }
        return at;
    }

    std::string mPrefix; // random, so that no text of the page can pose as a marker
    std::vector<std::string> mTexts;
};

// Builds the parsed value as the parser goes, taking over each text the parser hands it instead
// of copying it: a request may carry a whole file as one text.
class MovingBuilder {
public:
    explicit MovingBuilder(LongTexts* aside) : mAside(aside) {}

    Json Root;

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
    // Texts set aside come back after the parse (LongTexts::PutBack); keys at once.
    bool string(Json::string_t& value) { return place(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return place(Json::binary(std::move(value))); }
    bool key(Json::string_t& name) {
        auto text = mAside ? mAside->Take(name) : std::nullopt;
        mKey = text ? std::move(*text) : std::move(name);
        return true;
    }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    // Set when the text nests deeper than RequestGate::MaxNesting; the parse stops there.
    bool TooDeep = false;
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

private:
    // Puts a value where the parser is: the root, the end of the open array or the open
    // object's member of the last key (a repeated key takes the later value).
    Json* put(Json&& value) {
        if (mOpen.empty()) {
            Root = std::move(value);
            return &Root;
        }
        Json& container = *mOpen.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        Json& member = container[mKey];
        member = std::move(value);
        return &member;
    }
    bool place(Json&& value) {
        put(std::move(value));
        return true;
    }
    // Only the open containers are pointed to, and none of them gains a sibling while open, so
    // the pointers stay valid.
    bool open(Json&& container) {
        if (mOpen.size() >= RequestGate::MaxNesting) {
            TooDeep = true;
            return false;
        }
        mOpen.push_back(put(std::move(container)));
        return true;
    }
    bool close() {
        mOpen.pop_back();
        return true;
    }

    LongTexts* mAside;
    std::vector<Json*> mOpen;
    std::string mKey;
};

// The JSON value of a text, or nullopt when it is no JSON.
template <typename... Input> std::optional<Json> parseJson(LongTexts* aside, Input&&... input) {
    MovingBuilder builder(aside);
    if (!Json::sax_parse(std::forward<Input>(input)..., &builder)) {
        if (builder.TooDeep)
            throw MalformedRequest(QStringLiteral("the request is nested more than %1 levels deep")
                                       .arg(RequestGate::MaxNesting));
        return std::nullopt;
    }
    if (aside)
        aside->PutBack(builder.Root);
    return std::move(builder.Root);
}
} // namespace

bool RequestGate::Authenticates(const QString& token) const {
    const std::optional<quint64> code = DecodeAuthToken(token);
    return code && mVerify(*code);
}

PageRequest RequestGate::Admit(const QString& method, const QJsonArray& arguments,
                               std::string* longFirst) const {
    PageRequest request;
    if (arguments.isEmpty() && !longFirst)
        return request;
    const QJsonValue first = arguments.isEmpty() ? QJsonValue() : arguments.at(0);

    if (method.compare(SessionHandshake, Qt::CaseInsensitive) == 0) {
        // The id is taken as text: a string as it stands, a number or boolean as its text.
        if (longFirst) {
            request.Kind = PageRequest::Handshake;
            request.SessionId = QString::fromStdString(*longFirst);
            return request;
        }
        if (first.isObject() || first.isArray())
            throw MalformedRequest(QStringLiteral("the session id is not a text"));
        request.Kind = PageRequest::Handshake;
        request.SessionId = first.toVariant().toString();
        return request;
    }

    if (!Authenticates(method))
        return request;
    std::optional<Json> parsed;
    if (longFirst) {
        LongTexts aside;
        aside.SetAside(*longFirst);
        parsed = parseJson(&aside, *longFirst);
        // The text may be a whole file's worth: it goes before the request is served.
        std::string().swap(*longFirst);
    } else {
        if (!first.isString())
            return request;
        // Parsed from the UTF-16 text as it is: a request may carry a whole file, and a UTF-8
        // copy of it would only add to the memory the request already takes. But the parser takes
        // the unit after any surrogate as its other half, a quote or a bracket included: a text
        // with a lone half is read as its UTF-8 instead, where the half is "?" (as in the pieces
        // of a long text).
        const QString text = first.toString();
        if (QStringView(text).isValidUtf16()) {
            const auto* begin = reinterpret_cast<const char16_t*>(text.utf16());
            parsed = parseJson(nullptr, begin, begin + text.size());
        } else {
            const QByteArray utf8 = text.toUtf8();
            parsed = parseJson(nullptr, utf8.constBegin(), utf8.constEnd());
        }
    }
    if (!parsed)
        return request;
    Json& call = *parsed;

    if (!call.is_object())
        throw MalformedRequest(QStringLiteral("the request is not a JSON object"));
    request.Method = Parameters::Text(call, "method");
    const auto parameters = call.find("parameters");
    if (parameters == call.end())
        throw MalformedRequest(QStringLiteral("the key \"parameters\" is missing"));
    if (!parameters->is_object() && !parameters->is_array() && !parameters->is_null())
        throw MalformedRequest(QStringLiteral("the parameters are neither an object nor an array"));
    request.Kind = PageRequest::Call;
    request.Parameters = std::move(*parameters);
    return request;
}

} // namespace TessavinBundle
