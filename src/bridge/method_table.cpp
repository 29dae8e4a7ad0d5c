/*
 * Keeps named method rows, each with a parameter shape and a handler, and dispatches a call to the
 * first row whose name matches regardless of case. Dispatch checks the parameters against that
 * row's shape and runs its handler with a Reply bound to the row's name. The Reply routes any
 * answer through send to the table's senders. The check walks the shape's fields recursively and
 * throws MalformedRequest at the first one that is missing or of the wrong kind.
 */
#include "bridge/method_table.h"

#include <stdexcept>

#include "core/json_parameters.h"

namespace TessavinBundle {

namespace {
// Whether value can be read as kind, through the same conversions the handler's reads use; a
// text is every scalar type's, so a long one is never converted just to be looked at.
void checkValue(const Json& value, Shape::Type kind, const char* key) {
    switch (kind) {
    case Shape::Type::Any:
        return;
    case Shape::Type::Text:
        // A string passes every scalar kind without conversion. Any other value is converted and
        // the result dropped, so a value the handler's read would reject fails here instead.
        if (!value.is_string())
            Parameters::ToText(value, key);
        return;
    case Shape::Type::Boolean:
        if (!value.is_string())
            Parameters::ToBoolean(value, key);
        return;
    case Shape::Type::Integer:
        if (!value.is_string())
            Parameters::ToInteger(value, key);
        return;
    case Shape::Type::Object:
        if (!value.is_object())
            throw MalformedRequest(QStringLiteral("\"%1\" is not a JSON object").arg(QLatin1String(key)));
        return;
    }
}

void checkFields(const Json& object, const std::vector<Shape::Field>& fields) {
    for (const Shape::Field& field : fields) {
        const auto found = object.find(field.Key);
        // Keys the shape does not name are never looked at, and fields are checked in the shape's
        // order, so the first failing one names the error.
        if (found == object.end()) {
            if (field.IsRequired)
                throw MalformedRequest(
                    QStringLiteral("the key \"%1\" is missing").arg(QLatin1String(field.Key)));
            continue;
        }
        checkValue(*found, field.Kind, field.Key);
        if (field.Kind == Shape::Type::Object)
            checkFields(*found, field.Members);
    }
}
} // namespace

bool Shape::Admits(const Json& parameters) const {
    // A row of form Any takes anything, null included.
    if (mForm == Form::Any)
        return true;
    // An absent parameters value is no use to any row that declares fields.
    if (parameters.is_null())
        throw MalformedRequest(QStringLiteral("the parameters are null"));
    // False rather than a throw: Dispatch then counts the method as handled but runs nothing.
    if (parameters.is_array() && mForm == Form::ObjectIgnoringArrays)
        return false;
    checkFields(Parameters::Object(parameters), mFields);
    return true;
}

void MethodTable::Add(const QString& name, Shape shape, Handler handler) {
    AddReplying(name, std::move(shape),
                [handler = std::move(handler)](const Json& parameters, const Reply& reply) {
                    reply(handler(parameters));
                });
}

void MethodTable::AddReplying(const QString& name, Shape shape, ReplyingHandler handler) {
    mRows.push_back({name, std::move(shape), std::move(handler)});
}

void MethodTable::Add(const QString& name, std::function<void(const Json& parameters)> handler) {
    AddReplying(name, Shape::Any(), [handler = std::move(handler)](const Json& parameters, const Reply&) {
        handler(parameters);
    });
}

const MethodTable::Row* MethodTable::row(const QString& method) const {
    for (const Row& candidate : mRows) {
        // A linear search in the order rows were added, so the first of two same-named rows wins.
        // "INTERNAL_MESSAGEDIALOG" finds the row added as "internal_messageDialog".
        if (candidate.Name.compare(method, Qt::CaseInsensitive) == 0)
            return &candidate;
    }
    return nullptr;
}

bool MethodTable::Dispatch(const QString& method, const Json& parameters) const {
    const Row* found = row(method);
    if (!found) {
        if (mFallback)
            mFallback(method, parameters);
        return false;
    }
    if (found->Parameters.Admits(parameters))
        found->Run(parameters, Reply(*this, found->Name));
    return true;
}

void MethodTable::ForEachRow(const std::function<void(const QString&, const Shape&)>& visit) const {
    for (const Row& each : mRows)
        visit(each.Name, each.Parameters);
}

void MethodTable::Reply::operator()(const Answer& answer) const {
    mTable->send(mName, answer);
}

void MethodTable::send(const QString& name, const Answer& answer) const {
    if (answer.IsNone())
        return;
    // The data sender must exist even for an answer that mSendText could take.
    if (!mSend)
        throw std::logic_error("a row of a method table without senders answered");
    if (answer.mData) {
        mSend(name, *answer.mData);
    } else if (mSendText) {
        mSendText(name, answer.mText);
    } else {
        // Without a text sender, the writer's text is parsed back into JSON, so text that is not
        // valid JSON throws here.
        QByteArray text;
        answer.mText(text);
        mSend(name, Json::parse(text.constBegin(), text.constEnd()));
    }
}

} // namespace TessavinBundle
