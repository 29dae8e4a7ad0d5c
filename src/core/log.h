#pragma once
// One logging category per subsystem, so a user can switch on what they need to see
// (QT_LOGGING_RULES="tessavinbundle.bundle.debug=true").

#include <QLoggingCategory>

namespace TessavinBundle {
Q_DECLARE_LOGGING_CATEGORY(logBundle)
// The page bridge: dropped requests, undelivered messages.
Q_DECLARE_LOGGING_CATEGORY(logBridge)
Q_DECLARE_LOGGING_CATEGORY(logFiles)
Q_DECLARE_LOGGING_CATEGORY(logSettings)
Q_DECLARE_LOGGING_CATEGORY(logTotp)
// Updates: the manifest, downloads, signatures, refused archives.
Q_DECLARE_LOGGING_CATEGORY(logUpdate)
// The demo's windows, artwork and tray item.
Q_DECLARE_LOGGING_CATEGORY(logShell)
// The demo's barcode scanner: cameras, pictures that cannot be read.
Q_DECLARE_LOGGING_CATEGORY(logScanner)
// Start-up timings, off unless asked for ("tessavinbundle.timing.info=true").
Q_DECLARE_LOGGING_CATEGORY(logTiming)
} // namespace TessavinBundle
