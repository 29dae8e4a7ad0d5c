#pragma once
// A page window for the page services without a real window: it records what it is asked and
// keeps settings in memory.

#include <QMap>
#include <QStringList>
#include <QWidget>

#include "bridge/page_services.h"

namespace TessavinBundle::Testing {

class RecordingWindow : public PageWindow {
public:
    QVariant PageSettingRead(const QString& name, const QString& fallback) override {
        Calls << QStringLiteral("read ") + name;
        return Settings.value(name, fallback);
    }
    void PageSettingWrite(const QString& name, const QString& value) override {
        Calls << QStringLiteral("write ") + name;
        Settings[name] = value;
    }
    void PageSetModified(bool modified) override { Calls << QStringLiteral("modified %1").arg(modified); }
    void PageQuit(int exitCode) override { Calls << QStringLiteral("quit %1").arg(exitCode); }
    void PageMessage(const QString& name, const Json& parameters) override {
        Calls << QStringLiteral("message ") + name;
        // Copied, as an application may: whatever the page sent must be fit to copy.
        LastParameters = parameters;
    }
    QWidget& PageWidget() override { return Widget; }

    QStringList Calls;
    QMap<QString, QString> Settings;
    Json LastParameters;
    QWidget Widget;
};

} // namespace TessavinBundle::Testing
