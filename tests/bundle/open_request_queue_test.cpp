// What starts asked a window to open is kept until the page's session has started, then passed on
// in order; from then on each later request's items pass on as the request comes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "bundle/open_request_queue.h"
#include "bundle/project.h"
#include "support/test_application.h"

using namespace TessavinBundle;
using TessavinBundle::Testing::TestApplication;

namespace {

QStringList dueItems(const QSignalSpy& due, int index) {
    return due.at(index).at(0).toStringList();
}

TEST(OpenRequestQueue, KeepsItemsUntilTheSessionStartsThenPassesThemOnAsTheyCome) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString notes = QDir(folder.path()).filePath(QStringLiteral("notes.md"));
    QFile file(notes);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const auto request = [&](QStringList items) { return OpenRequest{std::move(items), folder.path()}; };

    TestApplication& app = *TestApplication::Instance();
    app.TakeOpenRequests();
    Project project;
    project.URLSchemes = {QStringLiteral("myapp")};
    OpenRequestQueue queue(project);
    QSignalSpy due(&queue, &OpenRequestQueue::Due);

    app.QueueOpenRequest(request({QStringLiteral("myapp://one"), QStringLiteral("other://x")}));
    queue.Follow(app);
    app.QueueOpenRequest(request({QStringLiteral("notes.md")}));
    // Taken from the application, kept for the page.
    EXPECT_TRUE(app.TakeOpenRequests().isEmpty());
    EXPECT_EQ(due.count(), 0);

    queue.SessionStarted();
    ASSERT_EQ(due.count(), 1);
    EXPECT_EQ(dueItems(due, 0), (QStringList{QStringLiteral("myapp://one"), notes}));

    app.QueueOpenRequest(request({QStringLiteral("myapp://two")}));
    ASSERT_EQ(due.count(), 2);
    EXPECT_EQ(dueItems(due, 1), QStringList{QStringLiteral("myapp://two")});

    // Nothing to open, and a reload's new session with nothing waiting: nothing is passed on.
    app.QueueOpenRequest(request({QStringLiteral("missing.md"), QStringLiteral("other://y")}));
    queue.SessionStarted();
    EXPECT_EQ(due.count(), 2);

    // The project's schemes count as they are when a request comes.
    project.URLSchemes = {QStringLiteral("later")};
    app.QueueOpenRequest(request({QStringLiteral("later://x"), QStringLiteral("myapp://three")}));
    ASSERT_EQ(due.count(), 3);
    EXPECT_EQ(dueItems(due, 2), QStringList{QStringLiteral("later://x")});
}

} // namespace
