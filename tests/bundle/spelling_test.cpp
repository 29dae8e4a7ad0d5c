// Spelling suggestions in the page's context menu, with a real dictionary: the engine reads its
// dictionaries folder once, as it starts, so this suite's own main makes one (from the system's
// Hunspell dictionary, with Qt's converter) and names it before anything else runs.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "bundle/page_context_menu.h"
#include "support/test_application.h"

using namespace TessavinBundle;

namespace {

// Why there is no dictionary to test with; empty when there is one.
QString missing;

QVariant script(QWebEnginePage* page, const QString& source) {
    QVariant result;
    bool done = false;
    page->runJavaScript(source, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 20000)) << qPrintable(source);
    return result;
}

TEST(Spelling, AMisspelledWordInAFieldGetsTheDictionarysSuggestionsWhichReplaceIt) {
    if (!missing.isEmpty())
        GTEST_SKIP() << qPrintable(missing);
    QWidget window;
    window.resize(640, 480);
    auto* view = new QWebEngineView(&window);
    view->resize(640, 480);
    PageContextMenu menus(*view, false);
    EXPECT_TRUE(view->page()->profile()->isSpellCheckEnabled());
    EXPECT_EQ(view->page()->profile()->spellCheckLanguages(), QStringList{QStringLiteral("en-US")});
    bool loaded = false;
    QObject::connect(view, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
    view->setHtml(QStringLiteral("<textarea id='field' style='position: absolute; left: 10px; top: 10px; "
                                 "width: 400px; height: 100px; font: 20px monospace'></textarea>"));
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded; }, 20000));
    // The engine takes input once the document has painted.
    QWidget* surface = view->focusProxy();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QTest::mouseClick(surface, Qt::LeftButton, {}, QPoint(50, 30));
            return script(view->page(), QStringLiteral("document.activeElement.id")).toString() ==
                   QStringLiteral("field");
        },
        20000));
    QTest::keyClicks(surface, QStringLiteral("helo "));

    // The word is checked a moment after it is typed; until then its menu has no suggestions.
    QStringList suggestions;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (QMenu* open = menus.Menu())
                open->close();
            QTest::mouseClick(surface, Qt::RightButton, {}, QPoint(25, 22));
            if (!QTest::qWaitFor([&] { return menus.Menu() != nullptr; }, 2000))
                return false;
            suggestions.clear();
            for (const QAction* action : menus.Menu()->actions()) {
                if (action->isSeparator())
                    break;
                suggestions << action->text();
            }
            return suggestions.contains(QStringLiteral("hello"));
        },
        30000))
        << qPrintable(suggestions.join(','));
    // Suggestions first, then the editing entries.
    const QList<QAction*> actions = menus.Menu()->actions();
    ASSERT_GT(actions.size(), suggestions.size());
    EXPECT_TRUE(actions[suggestions.size()]->isSeparator());
    EXPECT_EQ(actions[suggestions.size() + 1]->data().toInt(), int(QWebEnginePage::Undo));

    actions[suggestions.indexOf(QStringLiteral("hello"))]->trigger();
    menus.Menu()->close();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return script(view->page(), QStringLiteral("document.getElementById('field').value"))
                       .toString() == QStringLiteral("hello ");
        },
        20000));
}

} // namespace

int main(int argc, char** argv) {
    // Before the engine (or any thread) starts: a dictionary, and a user whose language it is.
    QTemporaryDir folder;
    const QString hunspell = QStringLiteral("/usr/share/hunspell/en_US.dic");
    const QString converter =
        QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/qwebengine_convert_dict");
    if (!QFileInfo(hunspell).isFile())
        missing = QStringLiteral("No Hunspell dictionary %1 (apt-get install hunspell-en-us)").arg(hunspell);
    else if (!QFileInfo(converter).isExecutable())
        missing = QStringLiteral("No dictionary converter %1").arg(converter);
    else if (QProcess::execute(converter, {hunspell, folder.filePath(QStringLiteral("en-US.bdic"))}) != 0)
        missing = QStringLiteral("%1 could not convert %2").arg(converter, hunspell);
    qputenv("QTWEBENGINE_DICTIONARIES_PATH", QFile::encodeName(folder.path()));
    qputenv("LANGUAGE", "en_US");
    qputenv("LC_ALL", "en_US.UTF-8");
    return TessavinBundle::Testing::RunGuiTests(argc, argv);
}
