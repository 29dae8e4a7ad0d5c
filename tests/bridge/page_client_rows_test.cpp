// The page client restates the host's method table: its method list (names, and the keys a call
// must carry) in tessavinbundle-client.js, and the method names and parameter types of its .d.ts.
// Both are read here and held against the table as the host wires it, so that a row added,
// renamed or given another required key without the client following fails here.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include <QFile>
#include <QRegularExpression>

#include "bridge/method_table.h"
#include "bundle/media_permissions.h"
#include "bundle/page_methods.h"
#include "desktop/desktop_services.h"
#include "files/file_services.h"
#include "recording_window.h"

using namespace TessavinBundle;

namespace {

using Keys = std::set<std::string>;

struct Row {
    Keys Required;
    Keys All;
};

// The page's table as a bundle window wires it: every row by its spelling.
std::map<std::string, Row> hostRows() {
    Testing::RecordingWindow window;
    FileServices files;
    auto* desktop = new DesktopServices(window.Widget);
    MethodTable table;
    MediaAnswers devices;
    AddPageMethods(table, window, files, *desktop, devices);
    std::map<std::string, Row> rows;
    table.ForEachRow([&](const QString& name, const Shape& parameters) {
        Row& row = rows[name.toStdString()];
        for (const Shape::Field& field : parameters.Fields()) {
            row.All.insert(field.Key);
            if (field.IsRequired)
                row.Required.insert(field.Key);
        }
    });
    return rows;
}

QString kitText(const char* name) {
    QFile file(QStringLiteral(KITS_DIR "/js/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

std::string joined(const Keys& keys) {
    std::string text;
    for (const std::string& key : keys)
        text += (text.empty() ? "" : ", ") + key;
    return "{" + text + "}";
}

// The client's entry for a method: what it asks of a call.
struct ClientMethod {
    Keys Needs;
    bool Session = false;
    bool Id = false;
    // The keys the client fills in itself.
    Keys Filled() const {
        Keys filled;
        if (Session)
            filled.insert("sessionId");
        if (Id)
            filled.insert("id");
        return filled;
    }
};

// The entries of the client's `const Methods = new Map([...])`.
std::map<std::string, ClientMethod> clientMethods(const QString& script) {
    std::map<std::string, ClientMethod> methods;
    const qsizetype start = script.indexOf(QLatin1String("const Methods = new Map(["));
    const qsizetype end = script.indexOf(QLatin1String("].map("), start);
    if (start < 0 || end < 0)
        return methods;
    const QString list = script.mid(start, end - start);
    static const QRegularExpression entry(QString::fromLatin1(R"re(\[\s*"(\w+)"\s*,\s*\{([^{}]*)\}\s*\])re"));
    static const QRegularExpression needs(QString::fromLatin1(R"re(\bneeds:\s*\[([^\]]*)\])re"));
    static const QRegularExpression quoted(QString::fromLatin1(R"re("(\w+)")re"));
    for (const auto& match : entry.globalMatch(list)) {
        ClientMethod& method = methods[match.captured(1).toStdString()];
        const QString info = match.captured(2);
        if (const auto keys = needs.match(info); keys.hasMatch()) {
            for (const auto& key : quoted.globalMatch(keys.captured(1)))
                method.Needs.insert(key.captured(1).toStdString());
        }
        method.Session = info.contains(QRegularExpression(QString::fromLatin1(R"re(\bsession:\s*true)re")));
        method.Id = info.contains(QRegularExpression(QString::fromLatin1(R"re(\bid:\s*true)re")));
    }
    return methods;
}

QString withoutComments(QString text) {
    static const QRegularExpression comments(QString::fromLatin1(R"re(/\*.*?\*/|//[^\n]*)re"),
                                             QRegularExpression::DotMatchesEverythingOption);
    return text.remove(comments);
}

// The text from the brace at open to its match, both included; empty when it does not close.
QString braced(const QString& text, qsizetype open) {
    int depth = 0;
    for (qsizetype i = open; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('{'))
            ++depth;
        else if (text[i] == QLatin1Char('}') && --depth == 0)
            return text.mid(open, i - open + 1);
    }
    return {};
}

// The top-level members of an object type "{ a: ...; b?: ... }": name → whether it is optional.
std::map<std::string, bool> typeMembers(const QString& body) {
    std::map<std::string, bool> members;
    static const QRegularExpression member(QString::fromLatin1(R"re(\s*(\w+)(\?)?\s*:)re"));
    int depth = 0;
    bool atStart = false;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body[i];
        if (depth == 1 && atStart) {
            const auto match = member.match(body, i, QRegularExpression::NormalMatch,
                                            QRegularExpression::AnchorAtOffsetMatchOption);
            if (match.hasMatch())
                members[match.captured(1).toStdString()] = match.hasCaptured(2);
            atStart = false;
        }
        if (c == QLatin1Char('{')) {
            ++depth;
            atStart = depth == 1;
        } else if (c == QLatin1Char('}')) {
            --depth;
        } else if (depth == 1 && (c == QLatin1Char(';') || c == QLatin1Char(','))) {
            atStart = true;
        }
    }
    return members;
}

// A .d.ts overload of call() for one of the host's methods, with the members of its parameters'
// type where the type states them (an inline object or an interface of the file).
struct TypedCall {
    std::string Method;
    bool ParametersOptional = false;
    bool MembersStated = false;
    std::map<std::string, bool> Members;
};

std::vector<TypedCall> typedCalls(const QString& types) {
    std::vector<TypedCall> calls;
    static const QRegularExpression overload(
        QString::fromLatin1(R"re(\bcall\(method:\s*"(\w+)"\s*,\s*parameters(\??):\s*(\{|\w+))re"));
    for (const auto& match : overload.globalMatch(types)) {
        TypedCall call{match.captured(1).toStdString(), !match.captured(2).isEmpty(), false, {}};
        QString body;
        if (match.captured(3) == QLatin1String("{")) {
            body = braced(types, match.capturedStart(3));
        } else {
            const QRegularExpression declared(QString::fromLatin1(R"re(\binterface\s+%1\s*\{)re")
                                                  .arg(QRegularExpression::escape(match.captured(3))));
            if (const auto found = declared.match(types); found.hasMatch())
                body = braced(types, found.capturedEnd() - 1);
        }
        if (!body.isEmpty()) {
            call.MembersStated = true;
            call.Members = typeMembers(body);
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

} // namespace

TEST(PageClient, ItsMethodListNamesExactlyTheTablesRowsAndTheKeysTheyRequire) {
    const auto rows = hostRows();
    ASSERT_FALSE(rows.empty());
    const QString script = kitText("tessavinbundle-client.js");
    ASSERT_FALSE(script.isEmpty()) << "kits/js/tessavinbundle-client.js cannot be read";
    const auto methods = clientMethods(script);
    ASSERT_FALSE(methods.empty()) << "no `const Methods = new Map([...])` in the client";

    for (const auto& [name, row] : rows) {
        const auto method = methods.find(name);
        if (method == methods.end()) {
            ADD_FAILURE() << "the client's method list lacks the row " << name;
            continue;
        }
        // What the client fills in and what it demands of the caller are what the row requires.
        Keys stated = method->second.Needs;
        const Keys filled = method->second.Filled();
        stated.insert(filled.begin(), filled.end());
        EXPECT_EQ(joined(stated), joined(row.Required)) << name << ": the keys the client requires";
    }
    for (const auto& [name, method] : methods)
        EXPECT_TRUE(rows.count(name)) << "the client's method list names " << name << ", which no row has";

    // The methods whose answers carry no "result", named in lower case.
    static const QRegularExpression resultless(
        QString::fromLatin1(R"re(ResultlessAnswers = new Set\(\[([^\]]*)\]\))re"));
    const auto named = resultless.match(script);
    ASSERT_TRUE(named.hasMatch()) << "no ResultlessAnswers in the client";
    static const QRegularExpression quoted(QString::fromLatin1(R"re("(\w+)")re"));
    for (const auto& each : quoted.globalMatch(named.captured(1))) {
        const QString name = each.captured(1);
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                                [&](const auto& row) {
                                    return QString::fromStdString(row.first).compare(
                                               name, Qt::CaseInsensitive) == 0;
                                }))
            << "ResultlessAnswers names " << name.toStdString() << ", which no row has";
    }
}

TEST(PageClient, ItsTypesNameExactlyTheTablesRowsAndTheirParameters) {
    const auto rows = hostRows();
    const QString types = withoutComments(kitText("tessavinbundle-client.d.ts"));
    ASSERT_FALSE(types.isEmpty()) << "kits/js/tessavinbundle-client.d.ts cannot be read";
    const auto methods = clientMethods(kitText("tessavinbundle-client.js"));

    // HostMethod: every row, and nothing else.
    static const QRegularExpression hostMethod(QString::fromLatin1(R"re(\btype\s+HostMethod\s*=([^;]*);)re"));
    const auto listed = hostMethod.match(types);
    ASSERT_TRUE(listed.hasMatch()) << "no `type HostMethod = ...;` in the .d.ts";
    std::set<std::string> names;
    static const QRegularExpression quoted(QString::fromLatin1(R"re("(\w+)")re"));
    for (const auto& each : quoted.globalMatch(listed.captured(1)))
        names.insert(each.captured(1).toStdString());
    std::set<std::string> rowNames;
    for (const auto& [name, row] : rows)
        rowNames.insert(name);
    EXPECT_EQ(joined(names), joined(rowNames)) << "HostMethod against the table's rows";

    // Each typed overload: a row's name, only keys the row declares, and the keys it requires
    // (less those the client fills in) required by the type.
    const auto calls = typedCalls(types);
    ASSERT_FALSE(calls.empty()) << "no typed call() overloads in the .d.ts";
    for (const TypedCall& call : calls) {
        SCOPED_TRACE(call.Method);
        const auto row = rows.find(call.Method);
        if (row == rows.end()) {
            ADD_FAILURE() << "a call() overload names " << call.Method << ", which no row has";
            continue;
        }
        const auto method = methods.find(call.Method);
        const Keys filled = method == methods.end() ? Keys() : method->second.Filled();
        Keys mustGive;
        for (const std::string& key : row->second.Required) {
            if (!filled.count(key))
                mustGive.insert(key);
        }
        EXPECT_TRUE(!call.ParametersOptional || mustGive.empty())
            << "the parameters are optional in the type, but the row requires " << joined(mustGive);
        if (!call.MembersStated)
            continue;
        Keys typedRequired;
        for (const auto& [key, optional] : call.Members) {
            EXPECT_TRUE(row->second.All.count(key))
                << "the type has \"" << key << "\", which the row does not take";
            if (!optional)
                typedRequired.insert(key);
        }
        EXPECT_EQ(joined(typedRequired), joined(mustGive)) << "the keys the type requires";
    }
}
