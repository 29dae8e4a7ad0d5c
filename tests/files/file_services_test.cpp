// The answers the page gets from the file services, key order included, with the dialogs
// answered through the presenter seam.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json_parameters.h"
#include "files/directory_listing.h"
#include "files/file_content.h"
#include "files/file_dialog.h"
#include "files/file_services.h"
#include "files/path_macros.h"
#include "files_test_support.h"
#include "support/filesystem_user.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;

namespace {

// Each test gets its own temporary tree, folder set, message collector and services. Members are
// built in the order they are declared, so sent exists before rows is built from sent.Sender().
class FileServicesTest : public ::testing::Test {
protected:
    // The folders are filled in before useFolders() hands them to the services. A test that
    // changes window afterwards must call useFolders() again, as the read, save and listing tests
    // do.
    FileServicesTest() {
        window.Resources = env.Path("resources/");
        // The read and listing tests clear Data and then expect {appuser} to be undefined. The
        // save test clears ChildExecutable and expects the same for {appchild}.
        window.Data = env.DataHome() + "/com.example.bundle";
        window.ChildExecutable = window.Data + "/application/child-server";
        // The tests expect {desktop} and {documents} to resolve to these two folders under
        // env.Root()/home. They must exist before any file is written or listed there.
        QDir().mkpath(desktop());
        QDir().mkpath(documents());
        useFolders();
    }

    QString desktop() const { return env.Root() + "/home/Desktop"; }
    QString documents() const { return env.Root() + "/home/Documents"; }

    // The answer to one request: its name and its JSON text, or a note that there was none.
    std::string answer(const char* name) {
        // TakeOne gives nothing unless exactly one message is waiting, and then a fixed note is
        // returned instead. A wrong name fails through EXPECT_EQ but still returns the data.
        // Because callers compare the dump() text, key order counts as well as content.
        const auto message = sent.TakeOne();
        if (!message)
            return "<not exactly one answer>";
        EXPECT_EQ(message->Name.toStdString(), name);
        return message->Data.dump();
    }

    // The window's folders as the services know them, after a change to window.
    void useFolders() { rows.Services.Paths().SetFolders(window); }

    // The temporary tree under which every path in these tests lies.
    Testing::TempEnvironment env;
    WindowFolders window;
    // Collects what the services send. answer() takes from it, so sent.All is empty again once
    // each answer has been taken.
    Testing::SentMessages sent;
    // The services under test, sending through sent.
    Testing::FileRows rows{sent.Sender()};
};

// Builds the expected answer with keys in the order listed, so the dump() comparisons fix that
// order. A repeated key overwrites the earlier value.
Json object(std::initializer_list<std::pair<const char*, Json>> members) {
    Json result = Json::object();
    for (const auto& [key, value] : members)
        result[key] = value;
    return result;
}

// The system's text for an errno value, the same text the services are expected to put in
// errorMessage.
std::string errorText(int number) {
    return std::strerror(number);
}

} // namespace

// Reading a file answers its bytes as Base64 broken into lines of 76 characters.
TEST_F(FileServicesTest, ReadAnswersTheContentInBase64Lines) {
    // 100 bytes of i*7, which wraps past 127, so the data includes bytes outside plain ASCII.
    // Base64 turns 100 bytes into 34 groups of 4, which is 136 characters.
    QByteArray hundred;
    for (int i = 0; i < 100; ++i)
        hundred.append(char(i * 7));
    const QString path = env.WriteFile("home/Documents/hundred.bin", hundred);
    // The "./" segment is resolved away in actualPath, which must equal what WriteFile returned.
    // "path" echoes the request unchanged.
    rows.CallWithPath("internal_fileRead", "{documents}/./hundred.bin");
    const std::string encoded = hundred.toBase64().toStdString();
    // 136 characters split after 76 give one line of 76, a newline, then 60. There is no trailing
    // newline.
    EXPECT_EQ(answer("internal_fileRead"),
              object({{"result", true},
                      {"path", "{documents}/./hundred.bin"},
                      {"actualPath", path.toStdString()},
                      {"data", encoded.substr(0, 76) + "\n" + encoded.substr(76)}})
                  .dump());

    // An empty file answers an empty data string. The macro is written "{Documents}" here yet
    // still resolves to the documents folder.
    env.WriteFile("home/Documents/empty.txt", "");
    rows.CallWithPath("internal_fileRead", "{Documents}/empty.txt");
    EXPECT_EQ(answer("internal_fileRead"), object({{"result", true},
                                                   {"path", "{Documents}/empty.txt"},
                                                   {"actualPath", (documents() + "/empty.txt").toStdString()},
                                                   {"data", ""}})
                                               .dump());
}

// Failed reads answer result false. errorMessage and errorNumber appear only when there is an
// errno, and actualPath never appears.
TEST_F(FileServicesTest, ReadFailuresAnswerResultFalseWithTheirReason) {
    // A missing file gives ENOENT, with keys in the order result, path, errorMessage, errorNumber.
    rows.CallWithPath("internal_fileRead", "{documents}/missing.txt");
    EXPECT_EQ(answer("internal_fileRead"), object({{"result", false},
                                                   {"path", "{documents}/missing.txt"},
                                                   {"errorMessage", errorText(ENOENT)},
                                                   {"errorNumber", ENOENT}})
                                               .dump());

    // A path that climbs above its root cannot be resolved. The answer holds only result and path,
    // with no message.
    rows.CallWithPath("internal_fileRead", "../..");
    EXPECT_EQ(answer("internal_fileRead"), object({{"result", false}, {"path", "../.."}}).dump());

    rows.CallWithPath("internal_fileRead", "");
    // answer() has taken the earlier replies, so All is empty only if the empty path sent nothing.
    EXPECT_TRUE(sent.All.empty()) << "an empty path is not answered";

    // With Data cleared and passed on, {appuser} is undefined. The answer then carries the
    // exception's text and no errorNumber.
    window.Data.clear();
    useFolders();
    rows.CallWithPath("internal_fileRead", "{appuser}/data.db");
    EXPECT_EQ(answer("internal_fileRead"), object({{"result", false},
                                                   {"path", "{appuser}/data.db"},
                                                   {"errorMessage", UndefinedPathMacro("{appuser}").what()}})
                                               .dump());
}

// A file the current user cannot read gives EACCES.
TEST_F(FileServicesTest, ReadWithoutPermissionAnswersTheSystemsError) {
    // The root is opened to others so that, as the other user, only the 0000 file itself blocks
    // access.
    Testing::SetMode(env.Root(), 0755);
    env.WriteFile("home/Documents/open.txt", "open");
    const QString secret = env.WriteFile("home/Documents/secret.txt", "secret");
    Testing::SetMode(secret, 0000);

    // The calls below rely on running without the owner's rights while nobody is in scope. This is
    // why the modes above matter.
    Testing::FilesystemUser nobody;
    rows.CallWithPath("internal_fileRead", "{documents}/open.txt");
    // This control read shows the folder is reachable, so the later EACCES comes from the file's
    // own mode.
    EXPECT_EQ(Json::parse(answer("internal_fileRead")).value("result", false), true)
        << "the documents folder must be reachable";
    rows.CallWithPath("internal_fileRead", "{documents}/secret.txt");
    EXPECT_EQ(answer("internal_fileRead"), object({{"result", false},
                                                   {"path", "{documents}/secret.txt"},
                                                   {"errorMessage", errorText(EACCES)},
                                                   {"errorNumber", EACCES}})
                                               .dump());
}

// Save decodes the Base64 data and writes the bytes as they are.
TEST_F(FileServicesTest, SaveWritesTheDecodedBytes) {
    // The explicit length 11 keeps the embedded NUL and the high bytes. These are the bytes a text
    // conversion would damage.
    const QByteArray png("\x89PNG\r\n\x1a\n\0\xff\xfe", 11);
    // With no path given, the file lands at {desktop}/file.txt. A string sessionId is accepted.
    // Save answers in the order path, actualPath, result, unlike read.
    rows.Call("internal_fileSave", {{"sessionId", "s"}, {"data", Base64Lines(png)}});
    EXPECT_EQ(answer("internal_fileSave"), object({{"path", "{desktop}/file.txt"},
                                                   {"actualPath", (desktop() + "/file.txt").toStdString()},
                                                   {"result", true}})
                                               .dump());
    EXPECT_EQ(Testing::ReadAll(desktop() + "/file.txt"), png);

    // The bytes come back unchanged through a read.
    rows.CallWithPath("internal_fileRead", "{desktop}/file.txt");
    const Json read = Json::parse(answer("internal_fileRead"));
    // The line-broken Base64 that read answers decodes back to exactly the saved bytes.
    EXPECT_EQ(DecodeBase64(read.value("data", std::string("-"))), png);

    // An existing file is replaced whole; empty data leaves an empty file.
    const QString notes = env.WriteFile("home/Documents/notes.txt", "a much longer old content");
    // The test expects the file to hold "new" afterwards. The old, longer content must not survive
    // past the new end.
    rows.Call("internal_fileSave", {{"sessionId", 1}, {"path", "{documents}/notes.txt"}, {"data", "bmV3"}});
    EXPECT_EQ(
        answer("internal_fileSave"),
        object({{"path", "{documents}/notes.txt"}, {"actualPath", notes.toStdString()}, {"result", true}})
            .dump());
    EXPECT_EQ(Testing::ReadAll(notes), "new");
    // Empty data truncates the file to zero length but keeps it.
    rows.Call("internal_fileSave", {{"sessionId", 1}, {"path", "{documents}/notes.txt"}, {"data", ""}});
    EXPECT_EQ(Json::parse(answer("internal_fileSave")).at("result"), true);
    EXPECT_TRUE(QFileInfo::exists(notes));
    EXPECT_EQ(QFileInfo(notes).size(), 0);
}

// A failed save answers result false and leaves the file system as it was.
TEST_F(FileServicesTest, SaveFailuresAnswerResultFalseAndTouchNothing) {
    // A missing parent folder gives ENOENT. actualPath is present here, and errorNumber comes
    // before errorMessage, the reverse of read.
    rows.Call("internal_fileSave",
              {{"sessionId", 1}, {"path", "{documents}/no-folder/x.txt"}, {"data", "eA=="}});
    EXPECT_EQ(answer("internal_fileSave"),
              object({{"path", "{documents}/no-folder/x.txt"},
                      {"actualPath", (documents() + "/no-folder/x.txt").toStdString()},
                      {"result", false},
                      {"errorNumber", ENOENT},
                      {"errorMessage", errorText(ENOENT)}})
                  .dump());
    // Save does not create missing parent folders.
    EXPECT_FALSE(QFileInfo::exists(documents() + "/no-folder"));

    // An unresolvable path answers only path and result.
    rows.Call("internal_fileSave", {{"sessionId", 1}, {"path", "./.."}, {"data", "eA=="}});
    EXPECT_EQ(answer("internal_fileSave"), object({{"path", "./.."}, {"result", false}}).dump());

    // Clearing ChildExecutable and passing it on leaves {appchild} undefined.
    window.ChildExecutable.clear();
    useFolders();
    rows.Call("internal_fileSave", {{"sessionId", 1}, {"path", "{appchild}/x"}, {"data", "eA=="}});
    EXPECT_EQ(answer("internal_fileSave"), object({{"path", "{appchild}/x"},
                                                   {"result", false},
                                                   {"errorMessage", UndefinedPathMacro("{appchild}").what()}})
                                               .dump());

    // Text that is no Base64 is refused before the target is touched.
    const QString kept = env.WriteFile("home/Documents/kept.txt", "kept");
    // Invalid Base64 has no fixed message. The test only checks that errorMessage is non-empty,
    // then blanks it so the rest can be compared exactly.
    rows.Call("internal_fileSave",
              {{"sessionId", 1}, {"path", "{documents}/kept.txt"}, {"data", "not base64!"}});
    Json reply = Json::parse(answer("internal_fileSave"));
    ASSERT_TRUE(reply.contains("errorMessage")) << reply.dump();
    EXPECT_FALSE(reply.at("errorMessage").get<std::string>().empty());
    reply["errorMessage"] = "";
    EXPECT_EQ(reply.dump(), object({{"path", "{documents}/kept.txt"},
                                    {"actualPath", kept.toStdString()},
                                    {"result", false},
                                    {"errorMessage", ""}})
                                .dump());
    // The content is unchanged, so decoding failed before the file was opened for writing.
    EXPECT_EQ(Testing::ReadAll(kept), "kept");
}

// Writing over a file without write permission fails and leaves the old bytes.
TEST_F(FileServicesTest, SaveToAReadOnlyFileKeepsItsContent) {
    Testing::SetMode(env.Root(), 0755);
    // Documents is made writable for all, so only the 0444 mode of read-only.txt can cause the
    // later EACCES.
    Testing::SetMode(documents(), 0777);
    const QString readOnly = env.WriteFile("home/Documents/read-only.txt", "old");
    Testing::SetMode(readOnly, 0444);

    Testing::FilesystemUser nobody;
    // This control save shows the other user can create files in Documents.
    rows.Call("internal_fileSave", {{"sessionId", 1}, {"path", "{documents}/fresh.txt"}, {"data", "eA=="}});
    EXPECT_EQ(Json::parse(answer("internal_fileSave")).at("result"), true)
        << "nobody must be able to create files there";
    rows.Call("internal_fileSave",
              {{"sessionId", 1}, {"path", "{documents}/read-only.txt"}, {"data", "eA=="}});
    EXPECT_EQ(answer("internal_fileSave"), object({{"path", "{documents}/read-only.txt"},
                                                   {"actualPath", readOnly.toStdString()},
                                                   {"result", false},
                                                   {"errorNumber", EACCES},
                                                   {"errorMessage", errorText(EACCES)}})
                                               .dump());
    // "old" survives, so the file was not truncated before the failure.
    EXPECT_EQ(Testing::ReadAll(readOnly), "old");
}

// These requests throw MalformedRequest from Call itself, and nothing is answered or written.
TEST_F(FileServicesTest, SaveWithoutSessionOrDataIsMalformed) {
    // A missing path is allowed (it defaults to the desktop), but sessionId and data are required,
    // and the parameters must be an object.
    EXPECT_THROW(rows.Call("internal_fileSave", {{"path", "{desktop}/a.txt"}, {"data", "eA=="}}),
                 MalformedRequest);
    EXPECT_THROW(rows.Call("internal_fileSave", {{"sessionId", 1}, {"path", "{desktop}/a.txt"}}),
                 MalformedRequest);
    EXPECT_THROW(rows.Call("internal_fileSave", Json::array()), MalformedRequest);
    EXPECT_TRUE(sent.All.empty());
    EXPECT_FALSE(QFileInfo::exists(desktop() + "/a.txt"));
}

// A listing answers only when the path names a folder.
TEST_F(FileServicesTest, ListingAnswersTheRequestedPathOrNothing) {
    env.WriteFile("home/Documents/five.txt", "12345");
    // The answer echoes the requested path. Each child carries its absolute path and a length in
    // bytes: five for "12345".
    rows.CallWithPath("internal_directoryListing", "{documents}/");
    const Json reply = Json::parse(answer("internal_directoryListing"));
    EXPECT_EQ(reply.at("path"), "{documents}/");
    ASSERT_EQ(reply.at("children").size(), 1u);
    EXPECT_EQ(reply.at("children")[0].at("path"), (documents() + "/five.txt").toStdString());
    EXPECT_EQ(reply.at("children")[0].at("length"), 5u);

    // A file and a missing path both get no message at all, so sent.All stays empty.
    rows.CallWithPath("internal_directoryListing", "{documents}/five.txt");
    rows.CallWithPath("internal_directoryListing", "{documents}/missing");
    EXPECT_TRUE(sent.All.empty()) << "a file or nothing gets no answer";

    // An unresolvable path or undefined macro answers an empty object here, not result false as
    // read does.
    rows.CallWithPath("internal_directoryListing", "../..");
    EXPECT_EQ(answer("internal_directoryListing"), "{}");
    window.Data.clear();
    useFolders();
    rows.CallWithPath("internal_directoryListing", "{appuser}");
    EXPECT_EQ(answer("internal_directoryListing"), "{}");
}

TEST_F(FileServicesTest, APathHoldingANulIsRefusedLikeAnyPathThatCannotBeResolved) {
    // The system would stop at the NUL: list the folder above, read a.txt, write x.txt.
    const QString nul = QString(QChar(0));
    const std::string refused = "The path contains a NUL character.";
    env.WriteFile("home/Documents/a.txt", "a");

    // The listing is refused with an empty object, like other unresolvable paths.
    rows.CallWithPath("internal_directoryListing", "{documents}/.." + nul);
    EXPECT_EQ(answer("internal_directoryListing"), "{}");

    // The read answer carries the fixed refusal text and no errorNumber or actualPath.
    const QString read = "{documents}/a.txt" + nul + "/../b.txt";
    rows.CallWithPath("internal_fileRead", read);
    EXPECT_EQ(answer("internal_fileRead"),
              object({{"result", false}, {"path", read.toStdString()}, {"errorMessage", refused}}).dump());

    const QString save = "{documents}/x.txt" + nul + "/../../y";
    rows.Call("internal_fileSave", {{"sessionId", 1}, {"path", save.toStdString()}, {"data", "eA=="}});
    EXPECT_EQ(answer("internal_fileSave"),
              object({{"path", save.toStdString()}, {"result", false}, {"errorMessage", refused}}).dump());
    // The save was refused before anything was created.
    EXPECT_FALSE(QFileInfo::exists(documents() + "/x.txt"));
}

// A FIFO is refused with EINVAL. Opening a FIFO for reading blocks until a writer appears, so the
// refusal must come before any open, and the missing actualPath shows none happened.
TEST_F(FileServicesTest, ReadingSomethingOtherThanAFileAnswersTheRefusal) {
    const QString pipe = documents() + "/pipe";
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    rows.CallWithPath("internal_fileRead", "{documents}/pipe");
    const Json reply = Json::parse(answer("internal_fileRead"));
    EXPECT_EQ(reply.value("result", true), false) << reply.dump();
    EXPECT_EQ(reply.value("errorNumber", 0), EINVAL) << reply.dump();
    EXPECT_FALSE(reply.contains("data")) << reply.dump();
    EXPECT_FALSE(reply.contains("actualPath")) << "nothing was opened: " << reply.dump();
}

namespace {

// Answers every dialog with the given paths and keeps a copy of each dialog it was shown.
class Presenter {
public:
    // Each Presenter answers every dialog shown while it lives with the same list. An empty list
    // stands for a cancelled dialog.
    explicit Presenter(QStringList answer) : mAnswer(std::move(answer)) {}
    // Copies of the dialogs shown, in order, for checking the settings taken from the request.
    std::vector<FileDialog> Shown;

private:
    QStringList mAnswer;
    // Declared last, so Shown and mAnswer are already built when the override starts answering. In
    // the save dialog test a second Presenter made while the first lives is the one that answers.
    FileDialog::PresenterOverride mOverride{[this](const FileDialog& dialog) {
        Shown.push_back(dialog);
        return mAnswer;
    }};
};

} // namespace

// A file dialog carries the request's settings, and its answer lists the chosen paths.
TEST_F(FileServicesTest, FileSelectShowsTheRequestedDialogAndAnswersTheChoice) {
    {
        Presenter cancel({});
        // A numeric id is echoed as the string "7". Cancelling answers result false with an empty
        // paths array.
        rows.Call("internal_fileSelect", {{"sessionId", 1}, {"id", 7}});
        EXPECT_EQ(answer("internal_fileSelect"), R"({"id":"7","result":false,"paths":[]})");
        ASSERT_EQ(cancel.Shown.size(), 1u);
        const FileDialog& dialog = cancel.Shown[0];
        // With no options given, the dialog opens files, allows a single selection, follows
        // aliases and has every text empty.
        EXPECT_EQ(dialog.Mode, FileDialog::OpenFiles);
        EXPECT_FALSE(dialog.AllowMultipleSelections);
        EXPECT_TRUE(dialog.FollowAlias);
        EXPECT_TRUE(dialog.Title.isEmpty() && dialog.PromptText.isEmpty() && dialog.Filter.isEmpty());
        EXPECT_TRUE(dialog.ActionButtonCaption.isEmpty() && dialog.CancelButtonCaption.isEmpty());
        EXPECT_TRUE(dialog.SuggestedFilename.isEmpty());
    }
    const QString a = env.WriteFile("pick/a.txt", "a");
    const QString b = env.WriteFile("pick/b b.txt", "b");
    const QString c = env.WriteFile("pick/c.txt", "c");
    Presenter choose({a, b, c});
    // Each camelCase request key is expected on the dialog member of the same name.
    rows.Call("internal_fileSelect", {{"sessionId", 1},
                                      {"id", "req-1"},
                                      {"title", "Pick"},
                                      {"promptText", "Choose the files to import"},
                                      {"actionButtonCaption", "Import"},
                                      {"cancelButtonCaption", "Not now"},
                                      {"filter", "Text (*.txt)"},
                                      {"suggestedFilename", "a.txt"},
                                      {"allowMultipleSelections", true}});
    // All three chosen paths come back in the order chosen, the one with a space included.
    EXPECT_EQ(answer("internal_fileSelect"),
              object({{"id", "req-1"},
                      {"result", true},
                      {"paths", {a.toStdString(), b.toStdString(), c.toStdString()}}})
                  .dump());
    ASSERT_EQ(choose.Shown.size(), 1u);
    const FileDialog& dialog = choose.Shown[0];
    EXPECT_TRUE(dialog.AllowMultipleSelections);
    EXPECT_EQ(dialog.Title, "Pick");
    EXPECT_EQ(dialog.PromptText, "Choose the files to import");
    EXPECT_EQ(dialog.ActionButtonCaption, "Import");
    EXPECT_EQ(dialog.CancelButtonCaption, "Not now");
    EXPECT_EQ(dialog.Filter, "Text (*.txt)");
    EXPECT_EQ(dialog.SuggestedFilename, "a.txt");
}

// With aliases followed, a link to a file answers its target. Otherwise, or when the target is
// gone, it answers the path as chosen.
TEST_F(FileServicesTest, FileSelectFollowsALinkUnlessAskedNotTo) {
    const QString real = env.WriteFile("pick/real.txt", "real");
    const QString link = env.Root() + "/pick/alias.txt";
    // The link target is relative, so it resolves against the pick folder where both files lie.
    ASSERT_EQ(::symlink("real.txt", QFile::encodeName(link).constData()), 0);
    const QString gone = env.Root() + "/pick/gone.txt";
    ASSERT_EQ(::symlink("missing.txt", QFile::encodeName(gone).constData()), 0);
    // The target's canonical path is compared, so any link in the temporary root is resolved the
    // same way.
    const std::string canonical = QFileInfo(real).canonicalFilePath().toStdString();

    Presenter choose({link, gone});
    rows.Call("internal_fileSelect", {{"sessionId", 1}, {"id", 1}, {"allowMultipleSelections", true}});
    EXPECT_EQ(answer("internal_fileSelect"),
              object({{"id", "1"}, {"result", true}, {"paths", {canonical, gone.toStdString()}}}).dump());
    // This request does not ask for multiple selections, yet both chosen paths are answered as the
    // presenter gave them.
    rows.Call("internal_fileSelect", {{"sessionId", 1}, {"id", 2}, {"followAlias", false}});
    EXPECT_EQ(
        answer("internal_fileSelect"),
        object({{"id", "2"}, {"result", true}, {"paths", {link.toStdString(), gone.toStdString()}}}).dump());
}

// A folder dialog answers the id with the path, or the id alone when cancelled, and never a result
// key.
TEST_F(FileServicesTest, FolderSelectAnswersThePathOrTheIdAlone) {
    {
        Presenter cancel({});
        // The filter and suggested file name reach a folder dialog as well.
        rows.Call("internal_folderSelect",
                  {{"sessionId", 1}, {"id", 7}, {"filter", "*.txt"}, {"suggestedFilename", "x"}});
        EXPECT_EQ(answer("internal_folderSelect"), R"({"id":"7"})");
        ASSERT_EQ(cancel.Shown.size(), 1u);
        EXPECT_EQ(cancel.Shown[0].Mode, FileDialog::ChooseFolder);
        EXPECT_EQ(cancel.Shown[0].Filter, "*.txt");
        EXPECT_EQ(cancel.Shown[0].SuggestedFilename, "x");
    }
    Presenter choose({documents()});
    // A fractional id is echoed through Parameters::ToText. The expected text is taken from that
    // same conversion.
    rows.Call("internal_folderSelect", {{"sessionId", 1}, {"id", 7.5}, {"title", "Where"}});
    EXPECT_EQ(answer("internal_folderSelect"),
              object({{"id", Parameters::ToText(Json(7.5), "id").toStdString()},
                      {"path", documents().toStdString()}})
                  .dump());
    EXPECT_EQ(choose.Shown.at(0).Title, "Where");
}

// The save dialog writes only when the request carries data. Otherwise it just answers the chosen
// path.
TEST_F(FileServicesTest, SaveDialogWritesOnlyWhenGivenData) {
    {
        Presenter cancel({});
        rows.Call("internal_fileSaveDialog", {{"sessionId", 1}, {"id", 7}, {"data", "eA=="}});
        // A cancelled save dialog answers result false, even though data was given.
        EXPECT_EQ(answer("internal_fileSaveDialog"), R"({"id":"7","result":false})");
        EXPECT_EQ(cancel.Shown.at(0).Mode, FileDialog::SaveFile);
    }
    const QString existing = env.WriteFile("home/Documents/existing.txt", "old content");
    const QString fresh = documents() + "/fresh.bin";
    Presenter choose({existing});
    rows.Call("internal_fileSaveDialog",
              {{"sessionId", 1}, {"id", 7}, {"suggestedFilename", "existing.txt"}});
    // Without data the answer is id and path only, and the existing file is untouched.
    EXPECT_EQ(answer("internal_fileSaveDialog"),
              object({{"id", "7"}, {"path", existing.toStdString()}}).dump());
    EXPECT_EQ(Testing::ReadAll(existing), "old content");
    EXPECT_EQ(choose.Shown.at(0).SuggestedFilename, "existing.txt");

    // The same Presenter answers again. With data, the chosen file is replaced and result true
    // follows the path.
    rows.Call("internal_fileSaveDialog", {{"sessionId", 1}, {"id", 8}, {"data", "bmV3"}});
    EXPECT_EQ(answer("internal_fileSaveDialog"),
              object({{"id", "8"}, {"path", existing.toStdString()}, {"result", true}}).dump());
    EXPECT_EQ(Testing::ReadAll(existing), "new");

    // chooseFresh is made while choose lives and answers instead of it.
    Presenter chooseFresh({fresh});
    const QByteArray bytes("\0\x01\xff\x80", 4);
    // The bytes include NUL and high values, and are written unchanged to a file that did not
    // exist.
    rows.Call("internal_fileSaveDialog",
              {{"sessionId", 1}, {"id", 9}, {"data", bytes.toBase64().toStdString()}});
    EXPECT_EQ(answer("internal_fileSaveDialog"),
              object({{"id", "9"}, {"path", fresh.toStdString()}, {"result", true}}).dump());
    EXPECT_EQ(Testing::ReadAll(fresh), bytes);
}

// Save dialog failures answer errno details and keep the file's content.
TEST_F(FileServicesTest, SaveDialogToAnUnwritablePlaceAnswersTheError) {
    const QString missing = documents() + "/no-folder/x.txt";
    {
        Presenter choose({missing});
        rows.Call("internal_fileSaveDialog", {{"sessionId", 1}, {"id", 7}, {"data", "eA=="}});
        // Keys come in the order id, path, result, errorNumber, errorMessage.
        EXPECT_EQ(answer("internal_fileSaveDialog"), object({{"id", "7"},
                                                             {"path", missing.toStdString()},
                                                             {"result", false},
                                                             {"errorNumber", ENOENT},
                                                             {"errorMessage", errorText(ENOENT)}})
                                                         .dump());
    }
    Testing::SetMode(env.Root(), 0755);
    Testing::SetMode(documents(), 0777);
    const QString readOnly = env.WriteFile("home/Documents/read-only.txt", "old");
    Testing::SetMode(readOnly, 0444);
    Presenter choose({readOnly});
    {
        // Only the call runs as the other user. The answer is queued, so it is taken after nobody
        // has gone.
        Testing::FilesystemUser nobody;
        rows.Call("internal_fileSaveDialog", {{"sessionId", 1}, {"id", 7}, {"data", "eA=="}});
    }
    EXPECT_EQ(answer("internal_fileSaveDialog"), object({{"id", "7"},
                                                         {"path", readOnly.toStdString()},
                                                         {"result", false},
                                                         {"errorNumber", EACCES},
                                                         {"errorMessage", errorText(EACCES)}})
                                                     .dump());
    EXPECT_EQ(Testing::ReadAll(readOnly), "old");

    // This call runs with the owner's rights, so "old" surviving shows the bad data was refused
    // before any write.
    rows.Call("internal_fileSaveDialog", {{"sessionId", 1}, {"id", 7}, {"data", "%%%%"}});
    const Json invalid = Json::parse(answer("internal_fileSaveDialog"));
    EXPECT_EQ(invalid.at("result"), false);
    EXPECT_TRUE(invalid.contains("errorMessage")) << invalid.dump();
    EXPECT_EQ(Testing::ReadAll(readOnly), "old");
}

// Each dialog request needs a sessionId and an id that is not an array. The check happens before
// any dialog is shown.
TEST_F(FileServicesTest, DialogRequestsWithoutSessionOrIdAreMalformedBeforeAnyDialog) {
    Presenter never({documents()});
    for (const char* method : {"internal_fileSelect", "internal_folderSelect", "internal_fileSaveDialog"}) {
        SCOPED_TRACE(method);
        EXPECT_THROW(rows.Call(method, Json{{"id", 7}}), MalformedRequest);
        EXPECT_THROW(rows.Call(method, Json{{"sessionId", 1}}), MalformedRequest);
        EXPECT_THROW(rows.Call(method, Json{{"sessionId", 1}, {"id", Json::array()}}), MalformedRequest);
    }
    // The presenter was never asked, so these checks come before the dialog.
    EXPECT_TRUE(never.Shown.empty());
    EXPECT_TRUE(sent.All.empty());
}

// This host's own file rows: a folder made with its parents, and a path described, each answered
// whatever the path.

TEST_F(FileServicesTest, MakeFolderCreatesTheParentsAndAnswersEveryCase) {
    // The setup provides a file, a folder, a link to that folder and a link to nothing. The cases
    // below use each of them.
    env.WriteFile("home/Documents/a.txt", "a");
    QDir().mkpath(documents() + "/real");
    ASSERT_EQ(::symlink("real", QFile::encodeName(documents() + "/to-real").constData()), 0);
    ASSERT_EQ(::symlink("gone", QFile::encodeName(documents() + "/dangling").constData()), 0);
    const std::string refused = "The path contains a NUL character.";
    const QString nul = "{documents}/x" + QString(QChar(0)) + "/../y";
    // A success answers result, path and actualPath. actualPath joins the documents folder and the
    // path as written, without resolving links such as to-real.
    const auto made = [&](const QString& relative) {
        return object({{"result", true},
                       {"path", ("{documents}/" + relative).toStdString()},
                       {"actualPath", (documents() + "/" + relative).toStdString()}});
    };
    // The same keys with result set false, plus the errno number and its text.
    const auto failed = [&](const QString& relative, int number) {
        Json expected = made(relative);
        expected["result"] = false;
        expected["errorNumber"] = number;
        expected["errorMessage"] = errorText(number);
        return expected;
    };
    // The cases run in order. The second relies on the first having made the folder, and a folder
    // that is already there still counts as made.
    const struct {
        QString Path;
        Json Expected;
    } cases[] = {
        {"{documents}/notes/2026/12", made("notes/2026/12")},
        {"{documents}/notes/2026/12", made("notes/2026/12")}, // there already
        {"{documents}/to-real/inside", made("to-real/inside")},
        {"{documents}/to-real", made("to-real")},
        {"{documents}/a.txt", failed("a.txt", EEXIST)},
        {"{documents}/a.txt/sub", failed("a.txt/sub", ENOTDIR)},
        {"{documents}/dangling", failed("dangling", EEXIST)},
        {"../..", object({{"result", false}, {"path", "../.."}})},
        {"", object({{"result", false}, {"path", ""}})},
        {"{library}/x", object({{"result", false},
                                {"path", "{library}/x"},
                                {"errorMessage", UndefinedPathMacro("{library}").what()}})},
        {nul, object({{"result", false}, {"path", nul.toStdString()}, {"errorMessage", refused}})},
    };
    // Each answer is compared in full, and the path is printed when a case fails.
    for (const auto& one : cases) {
        rows.CallWithPath("internal_makeFolder", one.Path);
        EXPECT_EQ(answer("internal_makeFolder"), one.Expected.dump()) << one.Path.toStdString();
    }
    EXPECT_TRUE(QFileInfo(documents() + "/notes/2026/12").isDir());
    // Making to-real/inside went through the link and created the folder inside real.
    EXPECT_TRUE(QFileInfo(documents() + "/real/inside").isDir()) << "the link is followed";
    EXPECT_TRUE(QFileInfo(documents() + "/a.txt").isFile());
    EXPECT_FALSE(QFileInfo::exists(documents() + "/x")) << "nothing made for a refused path";
    // EEXIST for the dangling link means nothing was made at or through it.
    EXPECT_FALSE(QFileInfo(documents() + "/dangling").isDir());

    // A folder the user may not write.
    Testing::SetMode(env.Root(), 0755);
    // Documents is closed to writing for others, while the root stays open to reach it.
    Testing::SetMode(documents(), 0555);
    {
        Testing::FilesystemUser nobody;
        rows.CallWithPath("internal_makeFolder", "{documents}/locked/inner");
        // The error names the whole requested path, though creation already stops at locked.
        EXPECT_EQ(answer("internal_makeFolder"), failed("locked/inner", EACCES).dump());
    }
    // Write access is restored only after nobody has gone out of scope.
    Testing::SetMode(documents(), 0755);
    EXPECT_FALSE(QFileInfo::exists(documents() + "/locked"));
}

// Path info describes a path with links followed. It answers result true even when nothing is
// there.
TEST_F(FileServicesTest, PathInfoTellsWhatAPathNamesLinksFollowed) {
    const QString file = env.WriteFile("home/Documents/a.txt", "12345");
    QDir().mkpath(documents() + "/folder");
    ASSERT_EQ(::symlink("a.txt", QFile::encodeName(documents() + "/to-file").constData()), 0);
    ASSERT_EQ(::symlink("folder", QFile::encodeName(documents() + "/to-folder").constData()), 0);
    ASSERT_EQ(::symlink("gone", QFile::encodeName(documents() + "/dangling").constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(documents() + "/pipe").constData(), 0600), 0);

    // Every key of an item, in order, for the file itself.
    rows.CallWithPath("internal_pathInfo", "{documents}/a.txt");
    // This is the full key order for an existing item. The modification time goes through
    // ListingDateTime from the file's milliseconds since the epoch.
    EXPECT_EQ(
        answer("internal_pathInfo"),
        object({{"result", true},
                {"path", "{documents}/a.txt"},
                {"actualPath", file.toStdString()},
                {"exists", true},
                {"type", "file"},
                {"isLink", false},
                {"length", 5},
                {"modificationDateTime", ListingDateTime(QFileInfo(file).lastModified().toMSecsSinceEpoch())},
                {"isReadable", true},
                {"isWriteable", true}})
            .dump());

    const struct {
        const char* Name;
        const char* Type;
        bool IsLink;
    } items[] = {
        {"folder", "folder", false}, {"to-file", "file", true}, {"to-folder", "folder", true},
        {"dangling", "other", true}, // described as the link itself, as in a listing
        {"pipe", "other", false},
    };
    // A link to a file or folder reports its target's type with isLink true. A dangling link is
    // "other" yet still exists.
    for (const auto& item : items) {
        rows.CallWithPath("internal_pathInfo", QString("{documents}/") + item.Name);
        const Json reply = Json::parse(answer("internal_pathInfo"));
        EXPECT_EQ(reply.value("result", false), true) << reply.dump();
        EXPECT_EQ(reply.value("exists", false), true) << reply.dump();
        EXPECT_EQ(reply.value("type", ""), item.Type) << reply.dump();
        // The default is the opposite of the expected value, so a missing isLink key fails the
        // check.
        EXPECT_EQ(reply.value("isLink", !item.IsLink), item.IsLink) << reply.dump();
    }
    rows.CallWithPath("internal_pathInfo", "{documents}/to-file");
    // For a link to a file, length is the size of a.txt, five bytes.
    EXPECT_EQ(Json::parse(answer("internal_pathInfo")).value("length", 0), 5) << "the target's size";

    // Nothing there, also below a file: an answer all the same.
    for (const QString& missing : {QString("{documents}/none"), QString("{documents}/a.txt/x")}) {
        rows.CallWithPath("internal_pathInfo", missing);
        EXPECT_EQ(answer("internal_pathInfo"),
                  object({{"result", true},
                          {"path", missing.toStdString()},
                          {"actualPath", (documents() + missing.mid(11)).toStdString()},
                          {"exists", false}})
                      .dump());
    }

    // Paths refused or naming nothing.
    const QString nul = "{documents}/a.txt" + QString(QChar(0));
    // A NUL in the path is refused with the fixed text, with no actualPath or errorNumber.
    rows.CallWithPath("internal_pathInfo", nul);
    EXPECT_EQ(answer("internal_pathInfo"), object({{"result", false},
                                                   {"path", nul.toStdString()},
                                                   {"errorMessage", "The path contains a NUL character."}})
                                               .dump());
    // An unresolvable path answers only result false and the path.
    rows.CallWithPath("internal_pathInfo", "./..");
    EXPECT_EQ(answer("internal_pathInfo"), R"({"result":false,"path":"./.."})");

    // A folder on the way that may not be entered: the system's error, not "missing".
    Testing::SetMode(env.Root(), 0755);
    // A folder others may not enter makes lookups below it fail with EACCES, which is not reported
    // as missing.
    Testing::SetMode(documents() + "/folder", 0000);
    {
        Testing::FilesystemUser nobody;
        rows.CallWithPath("internal_pathInfo", "{documents}/folder/x");
        EXPECT_EQ(answer("internal_pathInfo"),
                  object({{"result", false},
                          {"path", "{documents}/folder/x"},
                          {"actualPath", (documents() + "/folder/x").toStdString()},
                          {"errorNumber", EACCES},
                          {"errorMessage", errorText(EACCES)}})
                      .dump());
    }
    // The folder's mode is put back after the other user has gone out of scope.
    Testing::SetMode(documents() + "/folder", 0755);
}

// A dialog's start folder is the request's initialFolder if that is usable. Otherwise it is the
// folder last chosen, otherwise home.
TEST_F(FileServicesTest, DialogsOpenInTheInitialFolderElseTheLastOneElseHome) {
    // The last folder is kept across calls in the process, so it is cleared at the start and end
    // to keep other tests from seeing it.
    FileDialog::ForgetLastFolder();
    const QString home = env.Root() + "/home";
    env.WriteFile("home/Documents/a.txt", "a");
    QDir().mkpath(documents() + "/sub");
    QStringList choice;
    QStringList startedIn;
    // The override records each dialog's StartFolder. It returns choice by reference, so changing
    // choice changes later answers.
    const FileDialog::PresenterOverride presenter([&](const FileDialog& dialog) {
        startedIn.append(dialog.StartFolder());
        return choice;
    });
    // Shows a file dialog, with initialFolder left out when null. It returns the folder that
    // dialog started in, or an empty string if none was shown.
    const auto select = [&](const Json& initialFolder) {
        Json request = {{"sessionId", 1}, {"id", 1}};
        if (!initialFolder.is_null())
            request["initialFolder"] = initialFolder;
        rows.Call("internal_fileSelect", request);
        EXPECT_NE(answer("internal_fileSelect"), "<not exactly one answer>");
        return startedIn.isEmpty() ? QString() : startedIn.takeLast();
    };

    // Nothing chosen yet in this process: the user's home, never the working folder.
    EXPECT_EQ(select(nullptr), home);
    // Both a macro and an absolute folder are used as given.
    EXPECT_EQ(select("{documents}"), documents());
    EXPECT_EQ(select((documents() + "/sub").toStdString()), documents() + "/sub");
    // A bad initial folder falls back: refused, undefined, missing, a file, no text at all.
    for (const Json& bad : {Json("{documents}" + std::string(1, '\0')), Json("{library}"),
                            Json("{documents}/none"), Json("{documents}/a.txt"), Json(5), Json::object()})
        EXPECT_EQ(select(bad), home) << bad.dump();

    // A choice steers the next dialog of any kind; a folder dialog's choice is that folder.
    choice = {documents() + "/a.txt"};
    select(nullptr);
    choice = {};
    // This cancelled folder dialog starts in documents, the folder remembered from the file
    // choice.
    rows.Call("internal_folderSelect", {{"sessionId", 1}, {"id", 2}});
    EXPECT_EQ(answer("internal_folderSelect"), R"({"id":"2"})");
    EXPECT_EQ(startedIn.takeLast(), documents());
    // An explicit initialFolder beats the remembered one.
    EXPECT_EQ(select("{home}"), home) << "the initial folder comes first";
    // A folder dialog remembers the chosen folder itself, not its parent, and the save dialog then
    // starts there.
    choice = {documents() + "/sub"};
    rows.Call("internal_folderSelect", {{"sessionId", 1}, {"id", 2}});
    answer("internal_folderSelect");
    choice = {};
    rows.Call("internal_fileSaveDialog", {{"sessionId", 1}, {"id", 3}});
    answer("internal_fileSaveDialog");
    EXPECT_EQ(startedIn.takeLast(), documents() + "/sub");
    // A cancelled dialog changes nothing; a remembered folder that is gone is passed over.
    EXPECT_EQ(select(nullptr), documents() + "/sub");
    // Once the remembered folder is removed, it is passed over and the dialog starts at home.
    ASSERT_TRUE(QDir(documents() + "/sub").removeRecursively());
    EXPECT_EQ(select(nullptr), home);
    FileDialog::ForgetLastFolder();
}
