#pragma once
// What the page services need of the window they serve, and nothing more.

#include <QString>
#include <QVariant>

#include "core/json.h"

class QWidget;

namespace TessavinBundle {

class PageWindow {
public:
    virtual ~PageWindow() = default;
    // The window's own setting methods, so that a subclass's versions are the ones called.
    virtual QVariant PageSettingRead(const QString& name, const QString& fallback) = 0;
    virtual void PageSettingWrite(const QString& name, const QString& value) = 0;
    virtual void PageSetModified(bool modified) = 0;
    // Ends the application with exitCode through the normal closing steps (which may veto it).
    virtual void PageQuit(int exitCode) = 0;
    // A method the host does not implement: the application's own.
    virtual void PageMessage(const QString& name, const Json& parameters) = 0;
    // The widget that window verbs act on.
    virtual QWidget& PageWidget() = 0;
    // The page has made its session handshake: messages now reach that page.
    virtual void PageSessionStarted() {}
};

} // namespace TessavinBundle
