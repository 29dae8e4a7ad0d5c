#pragma once
// The page's context menu, built from a list of what cannot break the application: the editing
// entries (undo, redo, cut, copy, paste, select all) and the spelling suggestions for a misspelled
// word. Nothing that navigates, reloads, saves, prints, opens a window or shows the page's source
// is ever offered; a development run adds Reload and Inspect (the engine's developer tools, in a
// window of their own). Spelling is checked in the user's languages that the engine has a
// dictionary for.

#include <vector>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>

class QMenu;
class QPoint;
class QWebEngineProfile;
class QWebEngineView;

namespace TessavinBundle {

class PageContextMenu : public QObject {
    Q_OBJECT
public:
    // What was clicked, as the engine describes it.
    struct Target {
        bool Editable = false;
        QWebEngineContextMenuRequest::EditFlags Flags;
        // The engine's suggestions for the misspelled word clicked, if any.
        QStringList Suggestions;
    };
    struct Entry {
        enum class Kind { Action, Suggestion, Separator };
        Kind What = Kind::Separator;
        QWebEnginePage::WebAction Action = QWebEnginePage::NoWebAction;
        QString Suggestion;
        bool Enabled = true;
        bool operator==(const Entry&) const = default;
    };
    // The menu for target, in order; empty when there is nothing to offer (no menu shows).
    static std::vector<Entry> Entries(const Target& target, bool development);

    // The context menu of view's page from now on; development: a development run's.
    PageContextMenu(QWebEngineView& view, bool development);
    ~PageContextMenu() override;

    // The menu on screen, if any.
    QMenu* Menu() const;

    // The folder the engine reads its spelling dictionaries ("<language>.bdic") from: the
    // variable QTWEBENGINE_DICTIONARIES_PATH, else "qtwebengine_dictionaries" beside the
    // executable, else in Qt's data folder; empty when there is none.
    static QString DictionaryFolder();
    // The dictionaries (file names without ".bdic") for languages, the user's in order of
    // preference ("en-GB", "en"): the language as written, with "-" or "_", else another of the
    // same language ("en-US" for "en-AU") unless one of that language is chosen already; each once.
    static QStringList SpellingLanguages(const QStringList& languages, const QStringList& dictionaries);
    // Switches spell checking on in profile for the user's languages with a dictionary; without
    // one it stays off.
    static void CheckSpelling(QWebEngineProfile& profile);

private:
    void onRequested(const QPoint& at);
    void inspect();

    QPointer<QWebEngineView> mView;
    bool mDevelopment;
    QPointer<QMenu> mMenu;
    QPointer<QWidget> mTools;
};

} // namespace TessavinBundle
