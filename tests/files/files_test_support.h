#pragma once
// Small fixtures shared by the file-service tests.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/stat.h>

#include "bridge/method_table.h"
#include "core/json.h"
#include "files/file_methods.h"
#include "files/file_services.h"

namespace TessavinBundle::Testing {

// Sets or unsets one environment variable for a scope and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<QByteArray>& value)
        : mName(name), mWasSet(qEnvironmentVariableIsSet(name)), mOld(qgetenv(name)) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedVariable() {
        if (mWasSet)
            qputenv(mName, mOld);
        else
            qunsetenv(mName);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* mName;
    bool mWasSet;
    QByteArray mOld;
};

// Every answer a table sends, in order.
struct SentMessage {
    QString Name;
    Json Data;
};

class SentMessages {
public:
    MethodTable::Sender Sender() {
        return [this](const QString& name, const Json& data) { All.push_back({name, data}); };
    }
    // The one answer sent since the last call; fails the test when there was not exactly one.
    std::optional<SentMessage> TakeOne() {
        if (All.size() != 1) {
            All.clear();
            return std::nullopt;
        }
        SentMessage message = All.front();
        All.clear();
        return message;
    }
    std::vector<SentMessage> All;
};

// The page's file rows in a table of their own, answering through send: the file requests as
// the page services run them, without a gate or a window.
class FileRows {
public:
    explicit FileRows(MethodTable::Sender send) : mTable(std::move(send)) {
        AddFileMethods(mTable, Services);
    }

    // Runs method with parameters as a page sends them; throws MalformedRequest for parameters
    // that do not fit the row.
    void Call(const char* method, const Json& parameters) {
        if (!mTable.Dispatch(QString::fromLatin1(method), parameters))
            throw std::logic_error(std::string("no file row is named ") + method);
    }
    // The same with {"path": pathText}, all that a listing, a read, a new folder or a path's
    // description takes.
    void CallWithPath(const char* method, const QString& pathText) {
        Json parameters = Json::object();
        parameters["path"] = pathText.toStdString();
        Call(method, parameters);
    }

    FileServices Services;

private:
    MethodTable mTable;
};

inline void SetMode(const QString& path, mode_t mode) {
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0)
        throw std::runtime_error("cannot chmod " + path.toStdString());
}

inline mode_t ModeOf(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return mode_t(-1);
    return status.st_mode & 07777;
}

} // namespace TessavinBundle::Testing
