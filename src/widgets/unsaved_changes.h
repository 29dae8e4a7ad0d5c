#pragma once
// The question before a window with unsaved changes closes, shared by the demo and the
// applications made by scripts/new-app (whose CMake sets its texts).

#include <QString>

class QWidget;

namespace TessavinBundle {

struct UnsavedChangesQuestion {
    QString Message = QStringLiteral("You have unsaved changes. Do you wish to close the application?");
    // Empty: the dialog's own title.
    QString Title;
    // The button that lets the window close, and the one that keeps it open.
    QString CloseCaption = QStringLiteral("OK");
    QString KeepCaption = QStringLiteral("Cancel");

    // The answer to a window's CancelClosing: true (keep the window open) only when the window
    // has unsaved changes, the close is one the user asked for, and the user chose to keep it.
    // While the whole application is quitting (a termination signal, the page's quit, an error
    // that ends the application, a child that stopped answering) nobody is asked: nobody may be
    // there to answer. parent: the window the question is modal to; null: the application.
    bool KeepOpen(bool modified, bool appQuitting, QWidget* parent = nullptr) const;
};

} // namespace TessavinBundle
