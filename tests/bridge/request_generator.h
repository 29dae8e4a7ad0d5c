#pragma once
// Generated page requests for fuzzing the bridge: a call of an internal service with parameters
// missing or of the wrong type, random method names, huge and deeply nested JSON, broken
// surrogates, NUL characters, and argument 0 as the UTF-8 text the bridge assembles from pieces.
// Path texts can only resolve inside the test's own folders (a macro of a test folder, or a name
// relative to the working folder, which the test sets), so nothing outside them is touched.

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "core/json.h"

namespace TessavinBundle::Testing {

// A number from the environment (a seed, a count), or fallback.
inline quint64 FuzzSetting(const char* name, quint64 fallback) {
    bool ok = false;
    const quint64 value = qEnvironmentVariable(name).toULongLong(&ok);
    return ok ? value : fallback;
}

// The most memory this process has held so far, in KiB.
inline long PeakMemoryKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// What a parameter of an internal service is read as.
enum class Kind { Text, Path, Boolean, Integer, Data, Button, Any };

struct Parameter {
    const char* Key;
    Kind Type;
    bool Required;
};

struct Service {
    const char* Method;
    std::vector<Parameter> Parameters;
};

inline std::vector<Parameter> dialogParameters(bool open, bool data) {
    std::vector<Parameter> keys{{"sessionId", Kind::Any, true},
                                {"id", Kind::Text, true},
                                {"actionButtonCaption", Kind::Text, false},
                                {"cancelButtonCaption", Kind::Text, false},
                                {"filter", Kind::Text, false},
                                {"promptText", Kind::Text, false},
                                {"suggestedFilename", Kind::Text, false},
                                {"title", Kind::Text, false}};
    if (open) {
        keys.push_back({"allowMultipleSelections", Kind::Boolean, false});
        keys.push_back({"followAlias", Kind::Boolean, false});
    }
    if (data)
        keys.push_back({"data", Kind::Data, false});
    return keys;
}

// Every internal service and the parameters its reader takes.
inline const std::vector<Service>& serviceTable() {
    static const std::vector<Service> table{
        {"internal_windowChanged", {{"value", Kind::Boolean, true}}},
        {"internal_settingRead", {{"name", Kind::Text, true}, {"value", Kind::Text, true}}},
        {"internal_settingWrite", {{"name", Kind::Text, true}, {"value", Kind::Text, true}}},
        {"internal_quit", {{"value", Kind::Integer, true}}},
        {"internal_fileSelect", dialogParameters(true, false)},
        {"internal_fileSaveDialog", dialogParameters(false, true)},
        {"internal_folderSelect", dialogParameters(false, false)},
        {"internal_fileSave",
         {{"sessionId", Kind::Any, true}, {"path", Kind::Path, false}, {"data", Kind::Data, true}}},
        {"internal_messageDialog",
         {{"sessionId", Kind::Text, true},
          {"id", Kind::Text, true},
          {"title", Kind::Text, false},
          {"message", Kind::Text, false},
          {"explanation", Kind::Text, false},
          {"icon", Kind::Integer, false},
          {"actionButton", Kind::Button, false},
          {"cancelButton", Kind::Button, false},
          {"alternateButton", Kind::Button, false}}},
        {"internal_windowMessage", {{"value", Kind::Text, true}}},
        {"internal_directoryListing", {{"path", Kind::Path, true}}},
        {"internal_fileRead", {{"path", Kind::Path, true}}},
    };
    return table;
}

// Stands in a generated text for a broken surrogate, put in after the JSON is written out
// (nlohmann::json would escape or refuse it).
inline const QString SurrogateMark = QStringLiteral("@@surrogate@@");

class RequestGenerator {
public:
    // leaveOut names services never called, such as those that would end the window.
    explicit RequestGenerator(quint64 seed, const std::vector<std::string>& leaveOut = {}) : mRandom(seed) {
        for (const Service& service : serviceTable())
            if (std::find(leaveOut.begin(), leaveOut.end(), service.Method) == leaveOut.end())
                mServices.push_back(service);
    }

    bool Chance(double p) { return std::bernoulli_distribution(p)(mRandom); }
    size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(mRandom); }
    template <typename T> T Pick(const std::vector<T>& from) { return from[Below(from.size())]; }

    // A short text of awkward characters: NUL, quotes, backslashes, non-ASCII, broken
    // surrogates; never a "/" or "{", so that as a path segment it is an ordinary name.
    std::string Name(size_t most = 12) {
        static const std::vector<std::string> pieces{"a",
                                                     "Z",
                                                     "0",
                                                     "9",
                                                     " ",
                                                     "_",
                                                     "-",
                                                     ".",
                                                     "..",
                                                     "\"",
                                                     "\\",
                                                     "'",
                                                     "\t",
                                                     "\n",
                                                     std::string(1, '\0'),
                                                     "\xC3\xA9",
                                                     "\xE2\x80\xAE",
                                                     "\xF0\x9F\x98\x80",
                                                     "\xEF\xBF\xBF",
                                                     "true",
                                                     "null",
                                                     "%00",
                                                     "@@surrogate@@"};
        std::string text;
        const size_t length = Below(most + 1);
        for (size_t i = 0; i < length; ++i)
            text += Pick(pieces);
        return text;
    }

    // A path text that can only resolve inside the test's folders: a macro of a folder made
    // for the test, or a relative path (from the working folder, which is the test's own);
    // ".." never climbs. Some name an undefined macro or hold a NUL.
    std::string Path() {
        static const std::vector<std::string> starts{
            "{appuser}/", "{APPUSER}/", "{appdata}/",       "{home}/",        "{desktop}/", "",
            "./",         "../",        "{appuser}/../../", "{nosuchmacro}/", "{appuser}",  ""};
        std::string path = Pick(starts);
        const size_t segments = Below(4);
        for (size_t i = 0; i < segments; ++i) {
            if (i > 0)
                path += "/";
            path +=
                Chance(0.5) ? "f" + std::to_string(Below(6)) + Pick<std::string>({".txt", "", "/"}) : Name(4);
        }
        if (!path.empty() && path.front() == '/')
            path.erase(0, 1);
        return path;
    }

    std::string Base64() {
        static const std::vector<std::string> broken{"", "=", "a", "ab=c", "!!!!", "YWJj\nZA==", "YW\0Jj"};
        if (Chance(0.3))
            return Pick(broken);
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const size_t length = 4 * (Chance(0.02) ? 20000 + Below(30000) : Below(64));
        std::string text(length, 'A');
        for (char& c : text)
            c = alphabet[Below(64)];
        return text;
    }

    // Any JSON value, nested at most depth deep.
    Json Value(int depth = 3) {
        switch (Below(depth > 0 ? 12 : 10)) {
        case 0:
            return nullptr;
        case 1:
            return Chance(0.5);
        case 2:
            return Pick<long long>({0, -1, 1, 2, 3, 255, std::numeric_limits<int>::max(),
                                    std::numeric_limits<int>::min(), std::numeric_limits<long long>::max(),
                                    std::numeric_limits<long long>::min()});
        case 3:
            return std::numeric_limits<unsigned long long>::max() - Below(3);
        case 4:
            return Pick<double>({-0.0, 0.5, 1e308, -1e308, 1e-320, 2.0, 3.999, 9.3e18, -9.3e18});
        case 5:
        case 6:
            return Name();
        case 7:
            return Pick<std::string>({"true", "false", "1", "0", "-2", " 7 ", "2.0", "1e400", "0x10", ""});
        case 8:
            return Path();
        case 9:
            return Json::object();
        case 10: {
            Json array = Json::array();
            for (size_t i = Below(4); i > 0; --i)
                array.push_back(Value(depth - 1));
            return array;
        }
        default: {
            Json object = Json::object();
            for (size_t i = Below(4); i > 0; --i)
                object[Name(3)] = Value(depth - 1);
            return object;
        }
        }
    }

    // A well-formed value for a parameter.
    Json Valid(Kind kind) {
        switch (kind) {
        case Kind::Text:
            return Chance(0.3)
                       ? Pick<std::string>({"close", "minimize", "maximize", "restore", "hide", "show"})
                       : Name();
        case Kind::Path:
            return Path();
        case Kind::Boolean:
            return Chance(0.5);
        case Kind::Integer:
            return Json(int(Below(5)) - 1);
        case Kind::Data:
            return Base64();
        case Kind::Button: {
            Json button = Json::object();
            button["caption"] = Name();
            button["default"] = Chance(0.5);
            button["cancel"] = Chance(0.5);
            button["visible"] = Chance(0.8);
            return button;
        }
        case Kind::Any:
            return "s1";
        }
        return nullptr;
    }

    // A value of a parameter that must stay harmless even when its type is wrong: a path given
    // as a number or boolean is a relative name, as is a text, which is always a generated path.
    Json Wrong(Kind kind) {
        Json value = Value();
        if (kind == Kind::Path && value.is_string())
            return Path();
        if (kind == Kind::Button && value.is_object() && Chance(0.5)) {
            value["caption"] = Value(1);
            value["visible"] = Value(1);
        }
        return value;
    }

    // The parameters of an internal service with some keys missing or of the wrong type.
    Json Parameters(const Service& service) {
        if (Chance(0.05))
            return Pick<Json>({nullptr, Json::array(), Json::array({1, "a"}), 7, "text", true});
        Json parameters = Json::object();
        // Each service gets, on average, one to three parameters wrong.
        const size_t broken = 1 + Below(3);
        for (const Parameter& parameter : service.Parameters) {
            if (!parameter.Required && Chance(0.3))
                continue;
            parameters[parameter.Key] = Chance(double(broken) / double(service.Parameters.size() + 2))
                                            ? (Chance(0.15) ? Json() : Wrong(parameter.Type))
                                            : Valid(parameter.Type);
            if (Chance(0.03))
                parameters.erase(parameter.Key);
        }
        if (Chance(0.1))
            parameters[Name(5)] = Value();
        return parameters;
    }

    QString MethodName() {
        const std::string internal = Pick(mServices).Method;
        switch (Below(4)) {
        case 0: {
            QString name = QString::fromStdString(internal);
            for (QChar& c : name)
                if (Chance(0.3))
                    c = c.isUpper() ? c.toLower() : c.toUpper();
            return name;
        }
        case 1:
            return QString::fromStdString("internal_" + Name(6));
        case 2:
            return QString::fromStdString(Name());
        default:
            return QString::fromStdString(internal);
        }
    }

    // A request's argument 0 as text: mostly a call of some service, sometimes spoiled.
    QString RequestText() {
        Json call = Json::object();
        const Service& service = Pick(mServices);
        call["method"] = Chance(0.8) ? Json(service.Method) : Json(MethodName().toStdString());
        call["parameters"] = Parameters(service);
        if (Chance(0.05))
            call.erase(Chance(0.5) ? "method" : "parameters");
        if (Chance(0.05))
            call["method"] = Value(1);
        QString text = QString::fromStdString(call.dump(-1, ' ', Chance(0.5)));
        text.replace(SurrogateMark, Surrogate());
        if (Chance(0.1))
            Spoil(text);
        return text;
    }

    // Escaped and raw surrogates that pair with nothing, and a raw NUL.
    QString Surrogate() {
        switch (Below(6)) {
        case 0:
            return QStringLiteral("\\ud800");
        case 1:
            return QStringLiteral("\\udc00\\ud800");
        case 2:
            return QStringLiteral("\\ud83dx");
        case 3:
            return QString(QChar(0xD800));
        case 4:
            return QString(QChar(0xDFFF)) + QChar(0xD83D);
        default:
            return QString(QChar(0));
        }
    }

    void Spoil(QString& text) {
        if (text.isEmpty())
            return;
        const qsizetype at = qsizetype(Below(size_t(text.size())));
        switch (Below(4)) {
        case 0:
            text.truncate(at);
            break;
        case 1:
            text.insert(at, Surrogate());
            break;
        case 2:
            text[at] = QChar(ushort(Below(0x10000)));
            break;
        default:
            text.insert(at, Pick<QString>({QStringLiteral("\""), QStringLiteral(","), QStringLiteral("}"),
                                           QStringLiteral("[")}));
        }
    }

    // JSON nested tens of thousands deep, in the parameters or as the whole request, closed or not.
    QString Deep() {
        const size_t depth = 1000 + Below(150000);
        const bool arrays = Chance(0.5);
        QString open = arrays ? QStringLiteral("[") : QStringLiteral("{\"a\":");
        QString close = arrays ? QStringLiteral("]") : QStringLiteral("}");
        QString nested = open.repeated(qsizetype(depth)) + QStringLiteral("1");
        if (Chance(0.8))
            nested += close.repeated(qsizetype(depth));
        if (Chance(0.3))
            return nested;
        const Service& service = Pick(mServices);
        const char* key = service.Parameters[Below(service.Parameters.size())].Key;
        return QStringLiteral("{\"method\":\"%1\",\"parameters\":{\"%2\":%3}}")
            .arg(QLatin1String(service.Method), QLatin1String(key), nested);
    }

    // A text of megabytes in a parameter.
    QString Huge() {
        const Service& service = Pick(mServices);
        const Parameter& parameter = service.Parameters[Below(service.Parameters.size())];
        Json call = Json::object();
        call["method"] = service.Method;
        call["parameters"] = Json::object();
        for (const Parameter& other : service.Parameters)
            call["parameters"][other.Key] = Valid(other.Type);
        // A huge path is a long relative name: still inside the working folder, and refused by
        // the system as too long.
        call["parameters"][parameter.Key] = std::string((1 << 20) + Below(4 << 20), Chance(0.5) ? 'A' : '7');
        return QString::fromStdString(call.dump());
    }

    // Argument 0 as the long text the bridge assembles from pieces: UTF-8 bytes, which may be
    // invalid, with long plain texts the gate sets aside before parsing and fake markers.
    std::string LongFirst() {
        std::string text = Chance(0.2) ? Deep().toStdString() : RequestText().toStdString();
        if (Chance(0.5)) {
            // A long plain text in place of one parameter's value.
            const size_t at = text.find("\":\"");
            if (at != std::string::npos)
                text.insert(at + 3, std::string(64 * 1024 + Below(200000), Chance(0.5) ? 'Q' : '='));
        }
        if (Chance(0.2))
            text.insert(text.size() / 2, "\"tessavinbundle-text-0123abcd-0\"");
        if (Chance(0.2) && !text.empty())
            text[Below(text.size())] = char(0x80 + Below(0x80));
        if (Chance(0.05))
            text = std::string(Below(100), '\xFF');
        return text;
    }

    QJsonArray OddArguments() {
        switch (Below(6)) {
        case 0:
            return {};
        case 1:
            return {42};
        case 2:
            return {QJsonObject{{QStringLiteral("method"), QStringLiteral("internal_quit")}}};
        case 3:
            return {QJsonArray{1, 2}, QStringLiteral("x")};
        case 4:
            return {QJsonValue(), true};
        default:
            return {RequestText(), RequestText(), 3.5};
        }
    }

private:
    std::mt19937_64 mRandom;
    std::vector<Service> mServices;
};

} // namespace TessavinBundle::Testing
