#pragma once
// The page's method names mapped to the services behind them, declared row by row: a name, the
// shape its parameters must have, and a handler that returns the answer. The table checks the
// parameters against the shape once, before the handler runs (a handler reads its declared
// fields with Parameters:: and none of those reads can fail), and sends what the handler returns
// under the row's own name. Rows are tried in the order they were added and the first whose name
// matches wins; names are compared whole, letter case ignored. A name that matches no row goes
// to the fallback with its parameters as the page sent them.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "core/json.h"

namespace TessavinBundle {

// What a row's parameters must look like.
class Shape {
public:
    // Each type accepts what the Parameters:: reading of that type accepts (a number is also a
    // text, the text "true" also a boolean, ...); Object wants a JSON object, Any anything.
    enum class Type { Any, Text, Boolean, Integer, Object };
    struct Field {
        const char* Key;
        Type Kind;
        bool IsRequired;
        // Type::Object: the fields of that object.
        std::vector<Field> Members;
    };
    static Field Required(const char* key, Type kind) { return {key, kind, true, {}}; }
    static Field Optional(const char* key, Type kind) { return {key, kind, false, {}}; }
    // An optional member that must be an object holding members.
    static Field Optional(const char* key, std::vector<Field> members) {
        return {key, Type::Object, false, std::move(members)};
    }

    // Anything, null included: the handler reads what it needs.
    static Shape Any() { return Shape(Form::Any, {}); }
    // An object holding the fields; null, an array or any other value is malformed.
    static Shape Object(std::vector<Field> fields) { return Shape(Form::Object, std::move(fields)); }
    // The same, except that an array is ignored quietly: no handler, no answer, no log line.
    static Shape ObjectIgnoringArrays(std::vector<Field> fields) {
        return Shape(Form::ObjectIgnoringArrays, std::move(fields));
    }

    // Whether the handler is to run: false for what this shape ignores quietly. Throws
    // MalformedRequest, naming the first field that is missing or cannot be read as declared.
    bool Admits(const Json& parameters) const;
    // The declared fields, in order; none for Any.
    const std::vector<Field>& Fields() const { return mFields; }

private:
    enum class Form { Any, Object, ObjectIgnoringArrays };
    Shape(Form form, std::vector<Field> fields) : mForm(form), mFields(std::move(fields)) {}

    Form mForm;
    std::vector<Field> mFields;
};

// What a handler gives back: no answer, answer data, or answer data written as compact JSON text
// straight into the message's body (a file's content is encoded there, with no copy beside it;
// what the writer raises leaves nothing sent). A page request that is malformed beyond its shape
// is an error: the handler throws MalformedRequest, and the request is dropped with a log line.
class Answer {
public:
    using TextWriter = std::function<void(QByteArray& out)>;

    // No answer.
    Answer() = default;
    // data, sent under the row's name.
    Answer(Json data) : mData(std::move(data)) {}
    static Answer Text(TextWriter write) {
        Answer answer;
        answer.mText = std::move(write);
        return answer;
    }

    bool IsNone() const { return !mData && !mText; }

private:
    friend class MethodTable;
    std::optional<Json> mData;
    TextWriter mText;
};

class MethodTable {
public:
    // Hands an answer to the child under a row's name.
    using Sender = std::function<void(const QString& name, const Json& data)>;
    using TextSender = std::function<void(const QString& name, const Answer::TextWriter& write)>;

    // A row's own way to answer: sends under the row's name through the table's senders. A
    // handler that answers after it has returned keeps a copy; it may be used while the table lives.
    class Reply {
    public:
        void operator()(const Answer& answer) const;

    private:
        friend class MethodTable;
        Reply(const MethodTable& table, const QString& name) : mTable(&table), mName(name) {}
        const MethodTable* mTable;
        QString mName;
    };

    using Handler = std::function<Answer(const Json& parameters)>;
    // A handler that answers through reply, now, later, more than once or never.
    using ReplyingHandler = std::function<void(const Json& parameters, const Reply& reply)>;
    using Fallback = std::function<void(const QString& method, const Json& parameters)>;

    // Without senders no row may answer. Without sendText, text answers are parsed and handed
    // to send.
    MethodTable() = default;
    explicit MethodTable(Sender send, TextSender sendText = {})
        : mSend(std::move(send)), mSendText(std::move(sendText)) {}
    MethodTable(const MethodTable&) = delete;
    MethodTable& operator=(const MethodTable&) = delete;

    void Add(const QString& name, Shape shape, Handler handler);
    void AddReplying(const QString& name, Shape shape, ReplyingHandler handler);
    // A row that takes any parameters and never answers.
    void Add(const QString& name, std::function<void(const Json& parameters)> handler);
    void SetFallback(Fallback fallback) { mFallback = std::move(fallback); }

    // Checks the parameters against the matching row's shape, runs its handler and sends the
    // answer; or hands the request to the fallback. Returns whether a row matched. Throws
    // MalformedRequest for parameters that do not fit the row's shape; what the handler or a
    // sender raises goes through.
    bool Dispatch(const QString& method, const Json& parameters) const;

    // Each row's name and shape, in the order they are tried: what the page's client states
    // about the table is checked against this.
    void ForEachRow(const std::function<void(const QString& name, const Shape& parameters)>& visit) const;

private:
    struct Row {
        QString Name;
        Shape Parameters;
        ReplyingHandler Run;
    };
    const Row* row(const QString& method) const;
    void send(const QString& name, const Answer& answer) const;

    std::vector<Row> mRows;
    Fallback mFallback;
    Sender mSend;
    TextSender mSendText;
};

} // namespace TessavinBundle
