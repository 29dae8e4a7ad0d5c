/*
 * Builds the web view's context menu from a plain list of entries, and switches on spell checking
 * when it is constructed. Entries turns a Target (editable or not, the engine's edit flags,
 * spelling suggestions) into an ordered list and strips stray separators. onRequested reads the
 * engine's last context-menu request, builds a new QMenu from that list in place of the previous
 * one, and connects each item to the page. inspect makes the developer-tools view once and reuses
 * it while it stays open. DictionaryFolder and SpellingLanguages feed CheckSpelling, which picks
 * dictionaries that match the user's interface languages.
 */
#include "bundle/page_context_menu.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "core/log.h"

namespace TessavinBundle {

namespace {
using Flag = QWebEngineContextMenuRequest::EditFlag;
using Entry = PageContextMenu::Entry;

// Enabled defaults to true for the non-editable entries, which are added only when the engine
// allows them.
Entry action(QWebEnginePage::WebAction action, bool enabled = true) {
    return {Entry::Kind::Action, action, QString(), enabled};
}

// No separator first, last, or twice.
std::vector<Entry> tidy(const std::vector<Entry>& entries) {
    std::vector<Entry> kept;
    for (const Entry& entry : entries) {
        const bool separator = entry.What == Entry::Kind::Separator;
        // A separator is skipped when nothing is kept yet or the last kept entry is one. For
        // example, [sep, Copy, sep, sep] becomes [Copy, sep], and the check below then drops the
        // trailing separator, leaving [Copy].
        if (separator && (kept.empty() || kept.back().What == Entry::Kind::Separator))
            continue;
        kept.push_back(entry);
    }
    if (!kept.empty() && kept.back().What == Entry::Kind::Separator)
        kept.pop_back();
    return kept;
}

// "en-gb" gives "en"; a tag without "-" comes back whole.
QString languageOf(const QString& tag) {
    return tag.section(QLatin1Char('-'), 0, 0);
}

// "en_GB" becomes "en-gb", so locale tags and dictionary names compare without regard to case or
// separator.
QString normalised(QString tag) {
    return tag.replace(QLatin1Char('_'), QLatin1Char('-')).toLower();
}
} // namespace

std::vector<Entry> PageContextMenu::Entries(const Target& target, bool development) {
    std::vector<Entry> entries;
    const auto can = [&target](Flag flag) { return target.Flags.testFlag(flag); };
    if (target.Editable) {
        for (const QString& suggestion : target.Suggestions)
            entries.push_back({Entry::Kind::Suggestion, QWebEnginePage::NoWebAction, suggestion, true});
        // A default Entry is a separator. When there are no suggestions, tidy removes it because
        // it would come first.
        entries.push_back({});
        entries.push_back(action(QWebEnginePage::Undo, can(Flag::CanUndo)));
        entries.push_back(action(QWebEnginePage::Redo, can(Flag::CanRedo)));
        entries.push_back({});
        entries.push_back(action(QWebEnginePage::Cut, can(Flag::CanCut)));
        entries.push_back(action(QWebEnginePage::Copy, can(Flag::CanCopy)));
        entries.push_back(action(QWebEnginePage::Paste, can(Flag::CanPaste)));
        entries.push_back({});
        entries.push_back(action(QWebEnginePage::SelectAll, can(Flag::CanSelectAll)));
    } else {
        // Outside editable content only the actions the engine allows are listed. A click with
        // neither flag, in a non-development run, gives an empty list, and no menu shows.
        if (can(Flag::CanCopy))
            entries.push_back(action(QWebEnginePage::Copy));
        if (can(Flag::CanSelectAll))
            entries.push_back(action(QWebEnginePage::SelectAll));
    }
    if (development) {
        entries.push_back({});
        entries.push_back(action(QWebEnginePage::Reload));
        entries.push_back(action(QWebEnginePage::InspectElement));
    }
    return tidy(entries);
}

PageContextMenu::PageContextMenu(QWebEngineView& view, bool development)
    : QObject(&view), mView(&view), mDevelopment(development) {
    // The engine's own menu is never built: the view asks for a custom one.
    view.setContextMenuPolicy(Qt::CustomContextMenu);
    connect(&view, &QWidget::customContextMenuRequested, this, &PageContextMenu::onRequested);
    CheckSpelling(*view.page()->profile());
}

PageContextMenu::~PageContextMenu() {
    delete mTools;
}

QMenu* PageContextMenu::Menu() const {
    return mMenu;
}

void PageContextMenu::onRequested(const QPoint& at) {
    // mView is a QPointer, so it is null once the view is gone. The engine may also have no
    // request to give.
    const QWebEngineContextMenuRequest* request = mView ? mView->lastContextMenuRequest() : nullptr;
    if (!request)
        return;
    const Target target{request->isContentEditable(), request->editFlags(),
                        request->isContentEditable() ? request->spellCheckerSuggestions() : QStringList()};
    const std::vector<Entry> entries = Entries(target, mDevelopment);
    if (entries.empty())
        return;
    // mMenu is a QPointer. A menu already closed was deleted through WA_DeleteOnClose and left it
    // null, so this deletes only a menu that is still open.
    delete mMenu;
    auto* menu = new QMenu(mView);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QWebEnginePage* page = mView->page();
    for (const Entry& entry : entries) {
        if (entry.What == Entry::Kind::Separator) {
            menu->addSeparator();
            continue;
        }
        if (entry.What == Entry::Kind::Suggestion) {
            QAction* replace =
                menu->addAction(QString(entry.Suggestion).replace(QLatin1Char('&'), QStringLiteral("&&")));
            connect(replace, &QAction::triggered, page,
                    [page, word = entry.Suggestion] { page->replaceMisspelledWord(word); });
            continue;
        }
        // The engine's texts for its actions; the menu's own actions, so that their enabled state
        // is this menu's.
        QAction* item = menu->addAction(page->action(entry.Action)->text());
        // The item's data holds the web action as an int, which identifies the item by its action.
        item->setData(int(entry.Action));
        item->setEnabled(entry.Enabled);
        if (entry.Action == QWebEnginePage::InspectElement)
            connect(item, &QAction::triggered, this, &PageContextMenu::inspect);
        else
            connect(item, &QAction::triggered, page,
                    [page, web = entry.Action] { page->triggerAction(web); });
    }
    mMenu = menu;
    menu->popup(mView->mapToGlobal(at));
}

void PageContextMenu::inspect() {
    if (!mView)
        return;
    // mTools is cleared when the tools window closes and deletes itself, so the next inspect
    // builds a new one. The destructor deletes a window that is still open.
    if (!mTools) {
        // A window of its own, which goes with the page's window.
        auto* tools = new QWebEngineView(mView->window());
        tools->setWindowFlag(Qt::Window);
        tools->setAttribute(Qt::WA_DeleteOnClose);
        tools->setWindowTitle(QStringLiteral("Developer tools"));
        tools->resize(960, 640);
        // The tools page is attached before InspectElement is triggered, so the inspection opens
        // in this view.
        mView->page()->setDevToolsPage(tools->page());
        mTools = tools;
    }
    mView->page()->triggerAction(QWebEnginePage::InspectElement);
    mTools->show();
    mTools->raise();
}

QString PageContextMenu::DictionaryFolder() {
    const QString fromEnvironment = qEnvironmentVariable("QTWEBENGINE_DICTIONARIES_PATH");
    // A variable that is set but does not name a folder gives an empty result, without falling
    // back to the other places.
    if (!fromEnvironment.isEmpty())
        return QFileInfo(fromEnvironment).isDir() ? fromEnvironment : QString();
    const QString name = QStringLiteral("/qtwebengine_dictionaries");
    for (const QString& candidate :
         {QCoreApplication::applicationDirPath() + name, QLibraryInfo::path(QLibraryInfo::DataPath) + name})
        if (QFileInfo(candidate).isDir())
            return candidate;
    return {};
}

QStringList PageContextMenu::SpellingLanguages(const QStringList& languages,
                                               const QStringList& dictionaries) {
    QStringList chosen;
    const auto choose = [&chosen](const QString& dictionary) {
        if (!chosen.contains(dictionary))
            chosen << dictionary;
    };
    for (const QString& language : languages) {
        const QString wanted = normalised(language);
        const auto exact =
            std::find_if(dictionaries.cbegin(), dictionaries.cend(),
                         [&](const QString& dictionary) { return normalised(dictionary) == wanted; });
        if (exact != dictionaries.cend()) {
            choose(*exact);
            continue;
        }
        // Another dictionary of the language, unless one of it is chosen already ("en" after
        // "en-GB" adds no American spelling).
        const auto ofLanguage = [&wanted](const QString& dictionary) {
            return languageOf(normalised(dictionary)) == languageOf(wanted);
        };
        // With languages ["en-GB", "en"] and dictionaries ["en-GB", "en-US"], "en-GB" matches
        // exactly. "en" has no exact match, and an "en" dictionary is already chosen, so the
        // result stays ["en-GB"]. With ["en-AU"] alone, "en-US" is chosen.
        if (std::any_of(chosen.cbegin(), chosen.cend(), ofLanguage))
            continue;
        const auto sameLanguage = std::find_if(dictionaries.cbegin(), dictionaries.cend(), ofLanguage);
        if (sameLanguage != dictionaries.cend())
            choose(*sameLanguage);
    }
    return chosen;
}

void PageContextMenu::CheckSpelling(QWebEngineProfile& profile) {
    // A profile whose spell checking is already on keeps its own languages.
    if (profile.isSpellCheckEnabled())
        return;
    const QString folder = DictionaryFolder();
    if (folder.isEmpty())
        return;
    QStringList dictionaries;
    for (const QFileInfo& file :
         QDir(folder).entryInfoList({QStringLiteral("*.bdic")}, QDir::Files, QDir::Name))
        dictionaries << file.completeBaseName();
    const QStringList languages = SpellingLanguages(QLocale().uiLanguages(), dictionaries);
    if (languages.isEmpty())
        return;
    qCInfo(logBundle).noquote() << "Spelling is checked in" << languages.join(QStringLiteral(", "));
    // The languages are set before spell checking is switched on.
    profile.setSpellCheckLanguages(languages);
    profile.setSpellCheckEnabled(true);
}

} // namespace TessavinBundle
