// The file services as a child's page meets them: requests through the real bridge, answers
// back through the real child's event stream, files on a temporary disk.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "bridge_fixture.h"
#include "files/file_dialog.h"
#include "support/filesystem_user.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// The session id that SetUp introduces and next() reads answers for; withSession writes the same
// 'files' literal into each request, so the two must be changed together.
const QString Session = QStringLiteral("files");

// Each test gets a recording view with the session introduced, then reads the page's received
// messages in order, with seen as the cursor into that list, so every answer is matched to the
// request that came just before it.
class FileServicesTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        // A fatal failure in the base SetUp leaves no usable bridge, so opening a view on it is
        // skipped.
        if (HasFatalFailure())
            return;
        view = open();
        introduce(Session);
        // The handshake's system data comes first.
        receivedBy(Session, 1);
        // The cursor starts past that first message, so the first next() returns the first service
        // answer and not the handshake.
        seen = 1;
    }
    void TearDown() override {
        // Checked while the view is still alive, so errors shown during its teardown are not
        // counted against the test.
        EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty())
            << TestApplication::Instance()->ShownErrors.join(QLatin1Char('\n')).toStdString();
        view.reset();
    }

    // Makes a request and answers the next message the page receives.
    Json request(const QString& method, const QString& parameters) {
        // Answers are expected in request order; a request that is never answered would shift
        // every later answer, which is why those tests use call() alone for such requests.
        call(method, parameters);
        return next();
    }
    Json next() {
        // Asks for one message more than has been consumed. If the list is longer than seen, the
        // message at seen is returned and the cursor moves on; otherwise a null Json comes back
        // and the cursor stays. Example: right after SetUp seen is 1, so the first call asks for 2
        // and returns all[1].
        const Json all = receivedBy(Session, seen + 1);
        return all.size() > size_t(seen) ? all[seen++] : Json();
    }
    // A page expression for the request's parameters with the session id.
    static QString withSession(const QString& members) {
        // The members go in unquoted as page script, so callers pass valid object-literal text;
        // withSession("id: 7") gives {sessionId: 'files', id: 7}.
        return QStringLiteral("{sessionId: 'files', %1}").arg(members);
    }

    QString home() const { return QDir::homePath(); }
    // This location need not exist; tests that save there create it first.
    static QString desktop() { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); }

    std::unique_ptr<RecordingView> view;
    // Index of the next unread message for Session; it only grows.
    int seen = 0;
};

TEST_F(FileServicesTest, ReadAndSaveCarryAnyBytesAsBase64InLinesOf76) {
    // 100 bytes: 136 characters of Base64 in lines of 76 and 60.
    const QString hundred = env.WriteFile(QStringLiteral("hundred.bin"), QByteArray(100, 'x'));
    Json answer =
        request(QStringLiteral("internal_fileRead"), QStringLiteral("{path: %1}").arg(ScriptText(hundred)));
    EXPECT_EQ(answer["name"], "internal_fileRead");
    const Json data = answer["data"];
    ASSERT_TRUE(data["data"].is_string()) << data.dump();
    // The answer's Base64 is split on line feeds, which is what the 76-character lines are checked
    // through.
    const QStringList lines =
        QString::fromStdString(data["data"].get<std::string>()).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].size(), 76);
    EXPECT_EQ(lines[1].size(), 60);
    // QByteArray::fromBase64 in its default mode skips characters outside the alphabet, so the
    // line feeds do not disturb the decoded bytes.
    EXPECT_EQ(QByteArray::fromBase64(data["data"].get<std::string>().c_str()), QByteArray(100, 'x'));
    // Keys in the order the page is promised them; an absolute path reaches the file as it is.
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this check holds only because Json keeps keys in
    // the order the answer wrote them.
    for (const auto& [key, value] : data.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "path", "actualPath", "data"}));
    EXPECT_EQ(data["path"], hundred.toStdString());
    EXPECT_EQ(data["actualPath"], hundred.toStdString());

    // Every byte value survives a save and a read through the page's own Base64.
    const QString target = home() + QStringLiteral("/with blanks/all bytes.bin");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(target).absolutePath()));
    // Builds a string of the char codes 0 to 255 and encodes it with the page's btoa, so each byte
    // value travels once through the request.
    PageValue(page,
              QStringLiteral(
                  "window.allBytes = btoa(String.fromCharCode(...Array.from({length: 256}, (_, i) => i)))"));
    answer = request(QStringLiteral("internal_fileSave"),
                     withSession(QStringLiteral("path: '{home}/with blanks/all bytes.bin', data: allBytes")));
    // Compared as dumped text, which also pins the save answer's key order: path, actualPath,
    // result.
    EXPECT_EQ(answer["data"].dump(), Json({{"path", "{home}/with blanks/all bytes.bin"},
                                           {"actualPath", target.toStdString()},
                                           {"result", true}})
                                         .dump());
    // The 256 bytes 0, 1, …, 255, which is what btoa's input amounts to on disk.
    QByteArray every(256, 0);
    for (int i = 0; i < 256; ++i)
        every[i] = char(i);
    EXPECT_EQ(ReadAll(target), every);
    answer = request(QStringLiteral("internal_fileRead"),
                     QStringLiteral("{path: '{home}/with blanks/all bytes.bin'}"));
    // The page's atob skips ASCII whitespace, so the host's 76-character lines decode as they
    // come; the check confirms every position i holds char code i.
    EXPECT_EQ(PageValue(page, QStringLiteral("(() => { const s = atob(%1); return s.length === 256 && "
                                             "[...s].every((c, i) => c.charCodeAt(0) === i); })()")
                                  .arg(ScriptText(
                                      QString::fromStdString(answer["data"]["data"].get<std::string>())))),
              true);

    // An empty file reads as an empty text; saving empty data leaves an empty file.
    answer = request(QStringLiteral("internal_fileSave"),
                     withSession(QStringLiteral("path: '{home}/with blanks/all bytes.bin', data: ''")));
    // Empty data is valid Base64 for zero bytes, so the save succeeds and truncates the 256-byte
    // file to zero length.
    EXPECT_EQ(answer["data"]["result"], true);
    EXPECT_EQ(QFileInfo(target).size(), 0);
    answer = request(QStringLiteral("internal_fileRead"),
                     QStringLiteral("{path: '{home}/with blanks/all bytes.bin'}"));
    // A zero-length file reads as an empty string, not as an absent "data".
    EXPECT_EQ(answer["data"]["data"], "");
}

TEST_F(FileServicesTest, MacrosDotsAndTheDefaultPathResolveAsPromised) {
    // A save without "path" goes to file.txt on the desktop.
    ASSERT_TRUE(QDir().mkpath(desktop()));
    Json answer =
        request(QStringLiteral("internal_fileSave"), withSession(QStringLiteral("data: btoa('desk')")));
    // The default path is answered in its macro form, while the file lands in the real desktop
    // folder.
    EXPECT_EQ(answer["data"]["path"], "{desktop}/file.txt");
    EXPECT_EQ(answer["data"]["result"], true);
    EXPECT_EQ(ReadAll(desktop() + QStringLiteral("/file.txt")), "desk");

    // "." and ".." are dropped, never followed; a macro counts in the middle of a path too.
    ASSERT_TRUE(QDir().mkpath(home() + QStringLiteral("/Music/Documents")));
    // The upper-case {HOME} resolves like {home}. Dots are removed, not walked:
    // {HOME}/./Music/../Documents/n.txt loses "." and "..", leaving home/Music/Documents/n.txt,
    // which is why Music/Documents was created above.
    answer =
        request(QStringLiteral("internal_fileSave"),
                withSession(QStringLiteral("path: '{HOME}/./Music/../Documents/n.txt', data: btoa('n')")));
    EXPECT_EQ(answer["data"]["actualPath"],
              (home() + QStringLiteral("/Music/Documents/n.txt")).toStdString());
    // {appuser} is expected to resolve to the view's DataPath even when it stands in the middle of
    // a path.
    const QString middle = home() + QStringLiteral("/mid") + view->DataPath();
    ASSERT_TRUE(QDir().mkpath(middle));
    answer = request(QStringLiteral("internal_fileSave"),
                     withSession(QStringLiteral("path: '{home}/mid/{appuser}/m.txt', data: btoa('m')")));
    EXPECT_EQ(answer["data"]["actualPath"], (middle + QStringLiteral("/m.txt")).toStdString());
    EXPECT_EQ(ReadAll(middle + QStringLiteral("/m.txt")), "m");
    // The child's own folder.
    answer =
        request(QStringLiteral("internal_fileRead"), QStringLiteral("{path: '{appchild}/application.json'}"));
    // {appchild} resolves to the child's application folder, where application.json is expected to
    // exist.
    EXPECT_EQ(answer["data"]["actualPath"],
              (applicationFolder() + QStringLiteral("/application.json")).toStdString());
    EXPECT_EQ(answer["data"]["result"], true);

    // A path of dots only names nothing: read and save answer "result" false, a listing the
    // empty object, and the application carries on.
    answer = request(QStringLiteral("internal_fileRead"), QStringLiteral("{path: '../..'}"));
    // With every segment dropped nothing is left to name, so the answer has no actualPath and no
    // errorMessage.
    EXPECT_EQ(answer["data"].dump(), R"({"result":false,"path":"../.."})");
    answer =
        request(QStringLiteral("internal_fileSave"), withSession(QStringLiteral("path: './..', data: ''")));
    EXPECT_EQ(answer["data"].dump(), R"({"path":"./..","result":false})");
    answer = request(QStringLiteral("internal_directoryListing"), QStringLiteral("{path: '..'}"));
    // A listing of a dots-only path still answers, but only with an empty object, unlike the
    // silent missing-path listings tested below.
    EXPECT_EQ(answer["data"], Json::object());

    // A folder this system does not have fails only the paths that use it.
    answer = request(QStringLiteral("internal_fileRead"), QStringLiteral("{path: '{library}/x'}"));
    // {library} has no folder here, so only paths that use it fail, and they fail with the
    // resolver's own message rather than a system error number.
    EXPECT_EQ(answer["data"]["result"], false);
    EXPECT_EQ(answer["data"]["errorMessage"], "The path macro {library} names no folder on this system.");
    // An empty path is not answered: the next answer is the next request's.
    call(QStringLiteral("internal_fileRead"), QStringLiteral("{path: ''}"));
    answer = request(QStringLiteral("internal_fileRead"), QStringLiteral("{path: '{desktop}/file.txt'}"));
    EXPECT_EQ(answer["data"]["path"], "{desktop}/file.txt");
}

TEST_F(FileServicesTest, FailuresCarryTheSystemsErrorNumberAndMessage) {
    // A missing file: no "actualPath", no "data".
    Json answer =
        request(QStringLiteral("internal_fileRead"), QStringLiteral("{path: '{home}/missing.txt'}"));
    // A read failure orders its keys result, path, errorMessage, errorNumber; the save failure
    // below uses another order, and both are pinned by comparing dumps.
    EXPECT_EQ(answer["data"].dump(), Json({{"result", false},
                                           {"path", "{home}/missing.txt"},
                                           {"errorMessage", std::strerror(ENOENT)},
                                           {"errorNumber", ENOENT}})
                                         .dump());

    // A missing folder on save: "actualPath" is already there.
    answer = request(QStringLiteral("internal_fileSave"),
                     withSession(QStringLiteral("path: '{home}/nowhere/x.txt', data: ''")));
    EXPECT_EQ(answer["data"].dump(),
              Json({{"path", "{home}/nowhere/x.txt"},
                    {"actualPath", (home() + QStringLiteral("/nowhere/x.txt")).toStdString()},
                    {"result", false},
                    {"errorNumber", ENOENT},
                    {"errorMessage", std::strerror(ENOENT)}})
                  .dump());
    // A save does not create missing parent folders.
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/nowhere")));

    // Data that is not Base64 is refused and the file keeps its content.
    const QString kept = env.WriteFile(QStringLiteral("kept.txt"), "old content");
    answer = request(QStringLiteral("internal_fileSave"),
                     withSession(QStringLiteral("path: %1, data: 'not base64!'").arg(ScriptText(kept))));
    EXPECT_EQ(answer["data"]["result"], false);
    // This refusal is the host's own decision, not a system call failing, so it carries a message
    // but no errorNumber.
    EXPECT_FALSE(answer["data"].contains("errorNumber"));
    EXPECT_EQ(answer["data"]["errorMessage"], "The data is not valid Base64 text; nothing was written.");
    EXPECT_EQ(ReadAll(kept), "old content");

    // No permission, as a user who is not root would meet it.
    const QString shared =
        QStringLiteral("/tmp/tessavinbundle-files-%1").arg(QCoreApplication::applicationPid());
    ASSERT_TRUE(QDir().mkpath(shared));
    ::chmod(QFile::encodeName(shared).constData(), 0755);
    const QString secret = shared + QStringLiteral("/secret.txt");
    {
        QFile file(secret);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("secret");
    }
    ::chmod(QFile::encodeName(secret).constData(), 0600);
    // Without root, mode 0 takes reading and writing from the owner too, so both requests are
    // denied; as root the file stays 0600 and the denial rests on the FilesystemUser scope below.
    if (::geteuid() != 0)
        ::chmod(QFile::encodeName(secret).constData(), 0);
    {
        // The scope ends at the closing brace, before permissions are restored and the file is
        // read back.
        const FilesystemUser nobody;
        answer = request(QStringLiteral("internal_fileRead"),
                         QStringLiteral("{path: %1}").arg(ScriptText(secret)));
        const Json denied = answer["data"];
        EXPECT_EQ(denied["result"], false);
        EXPECT_EQ(denied["errorNumber"], EACCES) << denied.dump();
        EXPECT_EQ(denied["errorMessage"], std::strerror(EACCES));
        EXPECT_FALSE(denied.contains("data"));
        answer = request(QStringLiteral("internal_fileSave"),
                         withSession(QStringLiteral("path: %1, data: btoa('x')").arg(ScriptText(secret))));
        // A save into a file that cannot be opened fails with the same error number as the read.
        EXPECT_EQ(answer["data"]["errorNumber"], EACCES) << answer["data"].dump();
    }
    ::chmod(QFile::encodeName(secret).constData(), 0600);
    EXPECT_EQ(ReadAll(secret), "secret");
    // Removed here because the folder lies outside the temporary environment, which leaves it
    // alone.
    QDir(shared).removeRecursively();
}

TEST_F(FileServicesTest, AListingDescribesEachEntryOneLevelDeep) {
    const QString folder = home() + QStringLiteral("/listed");
    // Two levels are made, but only "a b.txt" and "sub folder" belong to the listing: "deeper"
    // must not show.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/sub folder/deeper")));
    {
        QFile file(folder + QStringLiteral("/a b.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("12345");
    }
    Json answer =
        request(QStringLiteral("internal_directoryListing"), QStringLiteral("{path: '{home}/listed'}"));
    const Json listing = answer["data"];
    EXPECT_EQ(listing["path"], "{home}/listed");
    ASSERT_EQ(listing["children"].size(), 2u) << listing.dump();
    Json file, sub;
    // Entries are sorted out by isFolder, so the test does not depend on the order of children.
    for (const Json& entry : listing["children"])
        (entry["isFolder"].get<bool>() ? sub : file) = entry;
    std::vector<std::string> keys;
    for (const auto& [key, value] : file.items())
        keys.push_back(key);
    // The keys of a file entry are pinned in the order the page receives them.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "isFolder", "length", "creationDateTime",
                                              "modificationDateTime", "isReadable", "isWriteable",
                                              "nativePath", "owner", "permissions", "type"}));
    // In path and nativePath the blank is escaped with a backslash, while name keeps it as it is.
    const std::string escaped = (folder + QStringLiteral("/a\\ b.txt")).toStdString();
    EXPECT_EQ(file["path"], escaped);
    EXPECT_EQ(file["nativePath"], escaped);
    EXPECT_EQ(file["name"], "a b.txt");
    EXPECT_EQ(file["length"], 5);
    EXPECT_EQ(file["type"], "text/plain");
    EXPECT_EQ(file["isReadable"], true);
    EXPECT_EQ(sub["name"], "sub folder");
    EXPECT_EQ(sub["type"], "inode/directory");
    // The page can take both dates as they come.
    EXPECT_EQ(PageValue(page, QStringLiteral("Math.abs(Date.parse(%1) - Date.now()) < 600000")
                                  .arg(ScriptText(QString::fromStdString(
                                      file["modificationDateTime"].get<std::string>())))),
              true)
        << file.dump();
    // The creation date is only required to parse, since file systems differ in whether and how
    // they record it.
    EXPECT_FALSE(std::isnan(PageValue(page, QStringLiteral("Date.parse(%1)")
                                                .arg(ScriptText(QString::fromStdString(
                                                    file["creationDateTime"].get<std::string>()))))
                                .get<double>()));

    // An empty folder; then a file and a missing path, which get no answer at all: the next
    // answer the page sees is the request after them.
    answer = request(QStringLiteral("internal_directoryListing"),
                     QStringLiteral("{path: '{home}/listed/sub folder/deeper'}"));
    // An empty folder answers an empty children array, not an absent key.
    EXPECT_EQ(answer["data"].dump(), R"({"path":"{home}/listed/sub folder/deeper","children":[]})");
    // Neither of these two requests is answered: a file is not listed, and a missing path is met
    // with silence.
    call(QStringLiteral("internal_directoryListing"), QStringLiteral("{path: '{home}/listed/a b.txt'}"));
    call(QStringLiteral("internal_directoryListing"), QStringLiteral("{path: '{home}/not there'}"));
    answer = request(QStringLiteral("internal_directoryListing"),
                     QStringLiteral("{path: '{home}/listed/sub folder'}"));
    // Had either silent request been answered, this answer's path would be theirs instead.
    EXPECT_EQ(answer["data"]["path"], "{home}/listed/sub folder");
}

TEST_F(FileServicesTest, DialogsAnswerWithTheRequestsIdAndWriteWhatTheyAreGiven) {
    std::vector<FileDialog> shown;
    QStringList choice;
    // The choice is captured by reference, so each request gets whatever choice holds at the
    // moment its dialog is presented, and every presented dialog is recorded in order.
    const FileDialog::PresenterOverride presenter([&](const FileDialog& dialog) {
        shown.push_back(dialog);
        return choice;
    });
    const QString one = env.WriteFile(QStringLiteral("one.txt"), "1");
    const QString two = env.WriteFile(QStringLiteral("two.txt"), "2");

    choice = {one, two};
    Json answer = request(QStringLiteral("internal_fileSelect"),
                          withSession(QStringLiteral("id: 7, allowMultipleSelections: true, title: 'Pick', "
                                                     "actionButtonCaption: 'Take', filter: 'Text (*.txt)'")));
    // The numeric id 7 comes back as the string "7".
    EXPECT_EQ(
        answer["data"].dump(),
        Json({{"id", "7"}, {"result", true}, {"paths", {one.toStdString(), two.toStdString()}}}).dump());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Mode, FileDialog::OpenFiles);
    EXPECT_TRUE(shown[0].AllowMultipleSelections);
    EXPECT_EQ(shown[0].Title, QStringLiteral("Pick"));
    EXPECT_EQ(shown[0].ActionButtonCaption, QStringLiteral("Take"));
    EXPECT_EQ(shown[0].Filter, QStringLiteral("Text (*.txt)"));

    choice = {};
    answer = request(QStringLiteral("internal_fileSelect"), withSession(QStringLiteral("id: 'a'")));
    // A cancelled file selection answers result false with an empty paths array.
    EXPECT_EQ(answer["data"].dump(), R"({"id":"a","result":false,"paths":[]})");
    answer = request(QStringLiteral("internal_folderSelect"), withSession(QStringLiteral("id: 'f'")));
    // A cancelled folder selection answers only the id, with no result key at all.
    EXPECT_EQ(answer["data"].dump(), R"({"id":"f"})");
    choice = {home()};
    answer = request(QStringLiteral("internal_folderSelect"), withSession(QStringLiteral("id: 'f'")));
    EXPECT_EQ(answer["data"].dump(), Json({{"id", "f"}, {"path", home().toStdString()}}).dump());

    // The save dialog writes only when the request brings data.
    const QString chosen = home() + QStringLiteral("/saved here.txt");
    choice = {chosen};
    // Without data the chosen path is only reported: no result key, and no file is created.
    answer = request(QStringLiteral("internal_fileSaveDialog"),
                     withSession(QStringLiteral("id: 's', suggestedFilename: 'x.txt'")));
    EXPECT_EQ(answer["data"].dump(), Json({{"id", "s"}, {"path", chosen.toStdString()}}).dump());
    EXPECT_FALSE(QFileInfo::exists(chosen));
    // The last presented dialog is the save dialog above, so its suggested name is the one
    // checked.
    EXPECT_EQ(shown.back().SuggestedFilename, QStringLiteral("x.txt"));
    answer = request(QStringLiteral("internal_fileSaveDialog"),
                     withSession(QStringLiteral("id: 's', data: btoa('saved')")));
    EXPECT_EQ(answer["data"].dump(),
              Json({{"id", "s"}, {"path", chosen.toStdString()}, {"result", true}}).dump());
    EXPECT_EQ(ReadAll(chosen), "saved");
    choice = {home() + QStringLiteral("/no folder/x.txt")};
    answer = request(QStringLiteral("internal_fileSaveDialog"),
                     withSession(QStringLiteral("id: 's', data: btoa('x')")));
    // The chosen folder does not exist, so the write fails with the system's ENOENT and the answer
    // still names the path.
    EXPECT_EQ(answer["data"]["result"], false);
    EXPECT_EQ(answer["data"]["errorNumber"], ENOENT);
    EXPECT_TRUE(answer["data"].contains("path"));
    choice = {};
    answer = request(QStringLiteral("internal_fileSaveDialog"),
                     withSession(QStringLiteral("id: 's', data: btoa('x')")));
    // A cancelled save dialog answers result false and no path, even though data was given.
    EXPECT_EQ(answer["data"].dump(), R"({"id":"s","result":false})");

    // A request without "id" shows no dialog and is dropped.
    const size_t before = shown.size();
    // Dropped without an answer, so the next answer read is the folder selection's.
    call(QStringLiteral("internal_fileSelect"), withSession(QStringLiteral("title: 'no id'")));
    answer = request(QStringLiteral("internal_folderSelect"), withSession(QStringLiteral("id: 'after'")));
    EXPECT_EQ(answer["data"]["id"], "after");
    // Only the folder selection was presented: the request without an id showed no dialog.
    EXPECT_EQ(shown.size(), before + 1);
}

// This host's own file rows: the page makes its folder, asks what a path is instead of waiting
// on a listing that never answers, and opens a dialog where it wants.
TEST_F(FileServicesTest, APageMakesAFolderAsksWhatAPathIsAndSteersItsDialogs) {
    const QString notes = home() + QStringLiteral("/notes/2026");
    Json answer =
        request(QStringLiteral("internal_makeFolder"), QStringLiteral("{path: '{home}/notes/2026'}"));
    EXPECT_EQ(answer["name"], "internal_makeFolder");
    EXPECT_EQ(
        answer["data"].dump(),
        Json({{"result", true}, {"path", "{home}/notes/2026"}, {"actualPath", notes.toStdString()}}).dump());
    EXPECT_TRUE(QFileInfo(notes).isDir());
    const QString file = env.WriteFile(QStringLiteral("in the way.txt"), "12345");
    // A file already standing at the path makes the request fail with EEXIST, with actualPath
    // present.
    answer =
        request(QStringLiteral("internal_makeFolder"), QStringLiteral("{path: %1}").arg(ScriptText(file)));
    EXPECT_EQ(answer["data"].dump(), Json({{"result", false},
                                           {"path", file.toStdString()},
                                           {"actualPath", file.toStdString()},
                                           {"errorNumber", EEXIST},
                                           {"errorMessage", std::strerror(EEXIST)}})
                                         .dump());
    answer = request(QStringLiteral("internal_makeFolder"), QStringLiteral("{path: '{home}/a\\u0000b'}"));
    EXPECT_EQ(answer["data"]["errorMessage"], "The path contains a NUL character.") << answer["data"].dump();

    // A missing folder: the listing stays silent, the description answers.
    call(QStringLiteral("internal_directoryListing"), QStringLiteral("{path: '{home}/notes/none'}"));
    // The listing just before gives no answer, so this answer is the path description's, reporting
    // exists false with result true.
    answer = request(QStringLiteral("internal_pathInfo"), QStringLiteral("{path: '{home}/notes/none'}"));
    EXPECT_EQ(answer["name"], "internal_pathInfo");
    EXPECT_EQ(answer["data"].dump(),
              Json({{"result", true},
                    {"path", "{home}/notes/none"},
                    {"actualPath", (home() + QStringLiteral("/notes/none")).toStdString()},
                    {"exists", false}})
                  .dump());
    answer = request(QStringLiteral("internal_pathInfo"), QStringLiteral("{path: '{home}/notes/2026'}"));
    EXPECT_EQ(answer["data"]["type"], "folder") << answer["data"].dump();
    answer = request(QStringLiteral("internal_pathInfo"), QStringLiteral("{path: %1}").arg(ScriptText(file)));
    EXPECT_EQ(answer["data"]["type"], "file") << answer["data"].dump();
    EXPECT_EQ(answer["data"]["length"], 5);
    EXPECT_EQ(answer["data"]["isLink"], false);

    // The dialogs: the initial folder as a path text, then the last choice's folder.
    FileDialog::ForgetLastFolder();
    QStringList startedIn;
    QStringList choice;
    const FileDialog::PresenterOverride presenter([&](const FileDialog& dialog) {
        startedIn.append(dialog.StartFolder());
        return choice;
    });
    // Start folders trace as home (none given, none remembered), then notes (initialFolder), then
    // home again ({library} cannot be resolved and the empty choices remembered nothing), then
    // notes, remembered from today.txt chosen in the save dialog.
    answer = request(QStringLiteral("internal_fileSelect"), withSession(QStringLiteral("id: 1")));
    answer = request(QStringLiteral("internal_folderSelect"),
                     withSession(QStringLiteral("id: 2, initialFolder: '{home}/notes/2026'")));
    choice = {notes + QStringLiteral("/today.txt")};
    answer = request(QStringLiteral("internal_fileSaveDialog"),
                     withSession(QStringLiteral("id: 3, initialFolder: '{library}'")));
    EXPECT_EQ(answer["data"].dump(), Json({{"id", "3"}, {"path", choice[0].toStdString()}}).dump());
    choice = {};
    answer = request(QStringLiteral("internal_fileSelect"), withSession(QStringLiteral("id: 4")));
    EXPECT_EQ(answer["data"]["id"], "4");
    EXPECT_EQ(startedIn, QStringList({home(), notes, home(), notes}));
    // Cleared again so that later tests do not start in this test's folder.
    FileDialog::ForgetLastFolder();
}

TEST_F(FileServicesTest, LongRequestsArriveWholeThoughTheyTravelInPieces) {
    // 3 MiB of bytes: 4 MiB of Base64 in the request, which the bridge sends in pieces.
    PageValue(page, QStringLiteral(
                        "(() => { const bytes = new Uint8Array(3 << 20);"
                        "  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7919 + (i >> 11)) & 255;"
                        "  let binary = '';"
                        "  for (let i = 0; i < bytes.length; i += 0x8000)"
                        "    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));"
                        "  window.big = btoa(binary); return true; })()"));
    // 3145728 bytes are turned into 4194304 characters, more than one 1 << 20 piece, so the save
    // has to be put back together from several pieces.
    Json answer = request(QStringLiteral("internal_fileSave"),
                          withSession(QStringLiteral("path: '{home}/big.bin', data: big")));
    EXPECT_EQ(answer["data"]["result"], true) << answer["data"].dump();
    QByteArray expected(3 << 20, 0);
    for (int i = 0; i < expected.size(); ++i)
        expected[i] = char((qint64(i) * 7919 + (i >> 11)) & 255);
    EXPECT_EQ(ReadAll(home() + QStringLiteral("/big.bin")), expected);

    // A character outside the basic plane exactly where a piece ends arrives whole.
    const Json stored = PageValue(
        page, QStringLiteral(
                  "(async () => {"
                  "  const prefix = "
                  "'{\"method\":\"internal_settingWrite\",\"parameters\":{\"name\":\"long\",\"value\":\"';"
                  "  const value = 'a'.repeat((1 << 20) - prefix.length - 1) + '\\u{1F600}' + 'b';"
                  "  if (prefix.length + value.indexOf('\\u{1F600}') !== (1 << 20) - 1) throw new "
                  "Error('misplaced');"
                  "  await fixture.send(prefix + value + '\"}}');"
                  "  return value.slice(-3);"
                  "})()"));
    ASSERT_TRUE(stored.is_string());
    EXPECT_EQ(view->SettingRead(QStringLiteral("long"), QString()).toString().right(3),
              QString::fromStdString(stored.get<std::string>()));
    // The prefix is 71 characters, so value has (1 << 20) - 72 'a's, the two surrogate units and
    // one 'b': (1 << 20) - 71 + 2 UTF-16 units, which QString::size counts the same way.
    EXPECT_EQ(view->SettingRead(QStringLiteral("long"), QString()).toString().size(), (1 << 20) - 71 + 2);
}

// The page's promise of a request with a long argument settles once the host has handled the
// request, as for any other: here not before the dialog it opens has been answered.
TEST_F(FileServicesTest, ALongRequestsPromiseSettlesOnceTheRequestHasBeenHandled) {
    int shown = 0;
    Json settledWhileOpen;
    // Reading longSettled inside the presenter records the page's state while the dialog is still
    // open.
    MessageDialog::PresenterOverride presenter([&](const MessageDialog& dialog) {
        ++shown;
        EXPECT_EQ(dialog.Message.size(), 3 << 20);
        settledWhileOpen = PageValue(page, QStringLiteral("window.longSettled"));
        return int(MessageDialog::AlternatePressed);
    });
    // The call is started from the page and not waited for, so the test can observe longSettled
    // before and after the dialog.
    PageValue(page, QStringLiteral("(window.longSettled = false, fixture.call('internal_messageDialog',"
                                   " %1).then(() => { window.longSettled = true; }), true)")
                        .arg(withSession(QStringLiteral("id: 'long', message: 'm'.repeat(3 << 20)"))));
    // next() and not request(): the page has already sent the call.
    const Json answer = next();
    EXPECT_EQ(answer["data"]["id"], "long");
    EXPECT_EQ(answer["data"]["button"], int(MessageDialog::AlternatePressed));
    EXPECT_EQ(shown, 1);
    // False here shows the promise was still pending while the dialog was being answered.
    EXPECT_EQ(settledWhileOpen, false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return PageValue(page, QStringLiteral("window.longSettled")) == true; },
                                10000));
}

// A long text that does not reach the host whole (here a script of the page takes a piece of
// it first) drops its request; the page is let go of it, and its next request is handled.
TEST_F(FileServicesTest, ALongTextThatComesShortDropsItsRequestAndNoMore) {
    // The script finds the host's piece function by its name prefix on window and takes the first
    // piece itself, so the host receives the text incomplete.
    const Json taken = PageValue(
        page, QStringLiteral("(async () => {"
                             "  const offer = Object.getOwnPropertyNames(window)"
                             "    .find((name) => name.startsWith('tessavinbundlePiece'));"
                             "  const text = JSON.stringify({ method: 'internal_settingWrite',"
                             "    parameters: { name: 'cut', value: 'c'.repeat(3 << 20) } });"
                             "  const sent = TessavinBundle.request(await fixture.token(), text);"
                             // The request's text is offered a few promise steps on, before any task of
                             // the host's can take from it.
                             "  let piece = null;"
                             "  for (let step = 0; step < 1000 && piece === null; step++) {"
                             "    await Promise.resolve();"
                             "    piece = window[offer](false);"
                             "  }"
                             "  await sent;"
                             "  await fixture.call('internal_settingWrite', { name: 'after', value: 'yes' });"
                             "  return piece === null ? -1 : piece.length;"
                             "})()"));
    // The script got one full piece of 1 << 20 characters; -1 would mean it never caught the offer
    // within 1000 promise steps.
    EXPECT_EQ(taken, 1 << 20);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // The later request is still handled, so dropping the incomplete one left the bridge
            // usable.
            return view->SettingRead(QStringLiteral("after"), QString()).toString() == QStringLiteral("yes");
        },
        10000));
    // The incomplete request wrote nothing, so reading "cut" falls back to the given default.
    EXPECT_EQ(view->SettingRead(QStringLiteral("cut"), QStringLiteral("none")).toString(),
              QStringLiteral("none"));
}

} // namespace
