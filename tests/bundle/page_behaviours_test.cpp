// The rules behind what a page expects of its window, without a window: the zoom's steps and its
// stored form, the context menu's entries, the spelling dictionaries chosen.
#include <gtest/gtest.h>

#include <set>

#include "bundle/page_context_menu.h"
#include "bundle/page_zoom.h"

using namespace TessavinBundle;

namespace {

// Each case gives a starting zoom and the results one step up and one step down. The bounds are 25
// and 500: 500 stays 500 going up, 10 below the floor lands on 25 either way, and 900 above the
// ceiling lands on 500. Inside the bounds the steps are uneven, so 25 goes up to 33 and 130 goes
// up to 150 but down to 125.
TEST(PageZoomSteps, GoByABrowsersStepsWithinTheBounds) {
    struct Case {
        int From, Up, Down;
    };
    for (const Case& c : std::initializer_list<Case>{
             {100, 110, 90}, {25, 33, 25}, {500, 500, 400}, {130, 150, 125}, {10, 25, 25}, {900, 500, 500}}) {
        EXPECT_EQ(PageZoom::StepUp(c.From), c.Up) << c.From;
        EXPECT_EQ(PageZoom::StepDown(c.From), c.Down) << c.From;
    }
}

// Text or a number is read, rounded to a whole percentage and held to 25..500, so "124.6" gives
// 125, "1000" gives 500 and "-3" gives 25. Surrounding spaces are ignored, as " 90 " shows.
// Unreadable text, empty text, "nan", "inf" and a null variant all give 100.
TEST(PageZoomSteps, AStoredZoomIsAWholeBoundedPercentage) {
    struct Case {
        QVariant Stored;
        int Zoom;
    };
    for (const Case& c : std::initializer_list<Case>{{QStringLiteral("150"), 150},
                                                     {QStringLiteral(" 90 "), 90},
                                                     {QStringLiteral("124.6"), 125},
                                                     {QStringLiteral("1000"), 500},
                                                     {QStringLiteral("-3"), 25},
                                                     {QStringLiteral("big"), 100},
                                                     {QStringLiteral(""), 100},
                                                     {QStringLiteral("nan"), 100},
                                                     {QStringLiteral("inf"), 100},
                                                     {QVariant(), 100},
                                                     {QVariant(200), 200}})
        EXPECT_EQ(PageZoom::FromSetting(c.Stored), c.Zoom) << qPrintable(c.Stored.toString());
}

using Entry = PageContextMenu::Entry;
using Flag = QWebEngineContextMenuRequest::EditFlag;
using Flags = QWebEngineContextMenuRequest::EditFlags;

// Keeps only the engine actions among the entries, in their order, so menus can be compared
// without their suggestions and separators.
QList<QWebEnginePage::WebAction> actionsOf(const std::vector<Entry>& entries) {
    QList<QWebEnginePage::WebAction> actions;
    for (const Entry& entry : entries)
        if (entry.What == Entry::Kind::Action)
            actions << entry.Action;
    return actions;
}

// A field with one suggestion gives the suggestion, a separator and then the six editing actions
// in a fixed order. The size of ten allows two more non-action entries, which only the count
// checks.
TEST(PageContextMenuEntries, AFieldGetsItsSuggestionsAndTheEditingEntriesEnabledAsTheEngineSays) {
    PageContextMenu::Target field{
        true, Flags(Flag::CanPaste) | Flag::CanSelectAll, {QStringLiteral("hello")}};
    const std::vector<Entry> entries = PageContextMenu::Entries(field, false);
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[0],
              (Entry{Entry::Kind::Suggestion, QWebEnginePage::NoWebAction, QStringLiteral("hello"), true}));
    EXPECT_EQ(entries[1].What, Entry::Kind::Separator);
    EXPECT_EQ(actionsOf(entries),
              (QList<QWebEnginePage::WebAction>{QWebEnginePage::Undo, QWebEnginePage::Redo,
                                                QWebEnginePage::Cut, QWebEnginePage::Copy,
                                                QWebEnginePage::Paste, QWebEnginePage::SelectAll}));
    for (const Entry& entry : entries) {
        if (entry.What == Entry::Kind::Action) {
            // Inside a field each editing action is present whatever the flags, and its Enabled
            // follows the engine's flags. Only CanPaste and CanSelectAll were given, so Undo,
            // Redo, Cut and Copy show disabled rather than missing.
            EXPECT_EQ(entry.Enabled,
                      entry.Action == QWebEnginePage::Paste || entry.Action == QWebEnginePage::SelectAll)
                << entry.Action;
        }
    }
}

TEST(PageContextMenuEntries, OnlyEditingEntriesOutsideADevelopmentRunAndReloadAndInspectInOne) {
    // Whatever is clicked: a field, selected text, a link or an image (which the engine describes by
    // its flags alone here), nothing more.
    const std::set<QWebEnginePage::WebAction> editing{QWebEnginePage::Undo,  QWebEnginePage::Redo,
                                                      QWebEnginePage::Cut,   QWebEnginePage::Copy,
                                                      QWebEnginePage::Paste, QWebEnginePage::SelectAll};
    const Flags all(0x1ff);
    // There are four targets: a field with the flag set named all, a non-field with it, a
    // non-field with no flags and one that can only copy. An ordinary run may offer only editing
    // actions. A development run must give the same list with Reload and InspectElement added at
    // its end.
    for (const PageContextMenu::Target& target :
         {PageContextMenu::Target{true, all, {}}, PageContextMenu::Target{false, all, {}},
          PageContextMenu::Target{false, {}, {}}, PageContextMenu::Target{false, Flag::CanCopy, {}}}) {
        const QList<QWebEnginePage::WebAction> normal = actionsOf(PageContextMenu::Entries(target, false));
        for (QWebEnginePage::WebAction action : normal)
            EXPECT_TRUE(editing.count(action)) << action;
        const QList<QWebEnginePage::WebAction> developing = actionsOf(PageContextMenu::Entries(target, true));
        EXPECT_EQ(developing, (normal + QList<QWebEnginePage::WebAction>{QWebEnginePage::Reload,
                                                                         QWebEnginePage::InspectElement}));
    }
    // Over the page with nothing selected there is nothing to offer, and no menu shows.
    EXPECT_TRUE(PageContextMenu::Entries({false, {}, {}}, false).empty());
    // Outside a field only the granted actions appear, here Copy then SelectAll, rather than every
    // editing action with some disabled.
    EXPECT_EQ(
        actionsOf(PageContextMenu::Entries({false, Flags(Flag::CanCopy) | Flag::CanSelectAll, {}}, false)),
        (QList<QWebEnginePage::WebAction>{QWebEnginePage::Copy, QWebEnginePage::SelectAll}));
    // Suggestions belong to fields only, and never stand beside a separator at either end.
    const std::vector<Entry> entries = PageContextMenu::Entries({false, {}, {QStringLiteral("word")}}, true);
    // The suggestion given to a non-field target is dropped. In a development run that leaves only
    // Reload and InspectElement, so every entry is an action and no separator is left at either
    // end.
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.front().What, Entry::Kind::Separator);
    EXPECT_NE(entries.back().What, Entry::Kind::Separator);
    EXPECT_EQ(actionsOf(entries).size(), qsizetype(entries.size()));
}

// Languages are taken in the user's order, and "en-US" finds "en_US", so dash and underscore
// match. A language without an exact dictionary can take one of another region, as "en-AU" takes
// "en_US" and "fr-CA" takes "fr-FR". No dictionary is named twice: "de" then "de-AT" gives one
// "de-DE", and "en-GB" then "en" gives only "en-GB". Languages with none, such as "it-IT" or "C",
// are skipped.
TEST(SpellingLanguages, TheUsersLanguagesThatHaveADictionaryInOrder) {
    const QStringList dictionaries{QStringLiteral("de-DE"), QStringLiteral("en_US"), QStringLiteral("en-GB"),
                                   QStringLiteral("fr-FR")};
    struct Case {
        QStringList Languages, Chosen;
    };
    for (const Case& c : std::initializer_list<Case>{
             {{"en-GB", "en"}, {"en-GB"}},
             {{"en-US"}, {"en_US"}},
             {{"en-AU"}, {"en_US"}},
             {{"fr-CA", "de-DE", "it-IT"}, {"fr-FR", "de-DE"}},
             {{"de", "de-AT"}, {"de-DE"}},
             {{"it-IT", "C"}, {}},
         })
        EXPECT_EQ(PageContextMenu::SpellingLanguages(c.Languages, dictionaries), c.Chosen)
            << qPrintable(c.Languages.join(','));
    // With no dictionaries installed, nothing is chosen.
    EXPECT_TRUE(PageContextMenu::SpellingLanguages({QStringLiteral("en-US")}, {}).isEmpty());
}

} // namespace
