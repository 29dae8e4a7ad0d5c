// What a start's command line asks to open: options left out, links of the application's own
// schemes kept as given, files made absolute from the start's own folder, the rest refused.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "bundle/open_request.h"

using TessavinBundle::OpenRequest;

namespace {

TEST(OpenRequest, TheCommandLinesItemsAreItsArgumentsWithoutOptions) {
    const struct {
        QStringList commandLine;
        QStringList items;
    } cases[] = {
        {{"app"}, {}},
        {{"app", "--tray", "myapp://a", "-x", "b.md"}, {"myapp://a", "b.md"}},
        {{"app", "--appearance=dark", "--", "--named-like-an-option.md", "-"},
         {"--named-like-an-option.md", "-"}},
        // A lone "-" is a name, not an option.
        {{"app", "-", "c"}, {"-", "c"}},
        // The engine's switches and their values are the engine's.
        {{"app", "a.md", "--webEngineArgs", "--user-data-dir", "/tmp/x", "b.md"}, {"a.md"}},
        {{"app", "--", "--webEngineArgs", "b.md"}, {"--webEngineArgs", "b.md"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine.join(' ').toStdString());
        EXPECT_EQ(OpenRequest::ArgumentsOf(c.commandLine), c.items);
    }
}

TEST(OpenRequest, KeepsOwnLinksAndExistingFilesInOrderAndRefusesTheRest) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QDir base(folder.path());
    ASSERT_TRUE(base.mkpath(QStringLiteral("sub")));
    for (const char* name : {"notes.md", "sub/b c.txt"}) {
        QFile file(base.filePath(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString notes = base.filePath(QStringLiteral("notes.md"));
    const QString spaced = base.filePath(QStringLiteral("sub/b c.txt"));

    OpenRequest request;
    request.Directory = folder.path();
    request.Arguments = {
        QStringLiteral("MyApp://hello?x=1"),    // the scheme in any letter case
        QStringLiteral("./notes.md"),           // relative to the start's folder
        QStringLiteral("https://example.com/"), // another scheme
        QStringLiteral("sub/../sub/b c.txt"),   // cleaned
        QStringLiteral("missing.md"),           // no such file
        QStringLiteral("sub"),                  // a folder is no file
        QStringLiteral("file://") + notes,      // a file URL is a file
        QStringLiteral("javascript:alert(1)"),  // another scheme
        QStringLiteral("other://x"),            // another scheme
        notes,                                  // absolute
        QString(),                              // nothing
        QStringLiteral("myapp:opaque"),         // its scheme, without "//"
    };
    EXPECT_EQ(request.Items({QStringLiteral("myapp")}),
              (QStringList{QStringLiteral("MyApp://hello?x=1"), notes, spaced, notes, notes,
                           QStringLiteral("myapp:opaque")}));
    // With no schemes of its own, an application takes files only.
    EXPECT_EQ(request.Items({}), (QStringList{notes, spaced, notes, notes}));
}

} // namespace
