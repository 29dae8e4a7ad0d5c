/*
 * Defines the categories declared in the header. Each one enables messages from QtInfoMsg upward
 * by default, except timing, which starts at warnings so its info lines stay off.
 */
#include "core/log.h"

namespace TessavinBundle {
Q_LOGGING_CATEGORY(logBundle, "tessavinbundle.bundle", QtInfoMsg)
Q_LOGGING_CATEGORY(logBridge, "tessavinbundle.bridge", QtInfoMsg)
Q_LOGGING_CATEGORY(logFiles, "tessavinbundle.files", QtInfoMsg)
Q_LOGGING_CATEGORY(logSettings, "tessavinbundle.settings", QtInfoMsg)
Q_LOGGING_CATEGORY(logTotp, "tessavinbundle.totp", QtInfoMsg)
Q_LOGGING_CATEGORY(logUpdate, "tessavinbundle.update", QtInfoMsg)
Q_LOGGING_CATEGORY(logShell, "tessavinbundle.shell", QtInfoMsg)
Q_LOGGING_CATEGORY(logScanner, "tessavinbundle.scanner", QtInfoMsg)
Q_LOGGING_CATEGORY(logTiming, "tessavinbundle.timing", QtWarningMsg)
} // namespace TessavinBundle
