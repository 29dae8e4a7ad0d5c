// Every entry point that takes a page's path, fed hostile paths: another user's link at a part of
// the path, a file swapped for a link between a save's check and its commit. And what a save
// killed in the middle (kill -9 of a process saving as the host does) leaves for the next one.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "files/byte_channel.h"
#include "files/file_content.h"
#include "files/file_services.h"
#include "files/page_paths.h"
#include "files_test_support.h"
#include "hostile_paths.h"
#include "platform/file_stream.h"
#include "platform/file_system.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

const QString Site = QStringLiteral("http://127.0.0.1:4242/");

struct HttpAnswer {
    int Status = 0;
    Json Body;
};

// One request to the channel on a connection of its own, read to its end.
HttpAnswer request(const ByteChannel& channel, const std::string& method, const std::string& target,
                   const std::string& body = {}) {
    const quint16 port = quint16(QUrl(channel.Origin()).port());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HttpAnswer answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return answer;
    }
    const std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nOrigin: http://127.0.0.1:4242\r\n" + ByteChannel::SecretHeader + ": " +
                             channel.Secret().toStdString() +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string received;
    char piece[4096];
    for (ssize_t count; (count = ::recv(fd, piece, sizeof piece, 0)) > 0;)
        received.append(piece, size_t(count));
    ::close(fd);
    if (received.rfind("HTTP/1.1 ", 0) != 0)
        return answer;
    answer.Status = std::atoi(received.c_str() + 9);
    const size_t bodyAt = received.find("\r\n\r\n");
    if (bodyAt != std::string::npos)
        answer.Body = Json::parse(received.substr(bodyAt + 4), nullptr, false);
    return answer;
}

std::string query(const QString& pathText) {
    return QString::fromLatin1(QUrl::toPercentEncoding(pathText)).toStdString();
}

// The hidden files a save leaves beside its target while it is under way.
QStringList hiddenFiles(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral(".*.part"), QStringLiteral(".*.undo")},
                                  QDir::Files | QDir::Hidden | QDir::System);
}

class HostilePathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!scene.WhyNot().isEmpty())
            GTEST_SKIP() << qPrintable(scene.WhyNot());
        home = QFileInfo(scene.Secret).absolutePath();
        const WindowFolders folders{scene.Env().Path(QStringLiteral("resources/")), home + "/data", {}};
        files.Services.Paths().SetFolders(folders);
        channel.emplace();
        channel->SetSite(QUrl(Site));
        channel->SetFolders(folders);
    }

    // The one answer the file services sent.
    Json answer() {
        const auto message = sent.TakeOne();
        return message ? message->Data : Json("<not exactly one answer>");
    }

    HostileScene scene;
    // {temporary} is the shared folder, as /tmp is.
    ScopedVariable temporary{"TMPDIR", QFile::encodeName(scene.Shared)};
    QString home;
    SentMessages sent;
    FileRows files{sent.Sender()};
    std::optional<ByteChannel> channel;
};

} // namespace

TEST_F(HostilePathsTest, AnotherUsersLinkAtAnyPartIsRefusedByEveryEntryPoint) {
    // The other user's links into the victim's home: the first part below the macro's folder,
    // a deeper one (in a sticky drop folder of the victim's own), and the part a call names.
    scene.Plant(scene.Shared + "/exports", home);
    const QString drop = scene.Env().Path(QStringLiteral("tmp/drop/")).chopped(1);
    SetMode(drop, 01777);
    scene.Plant(drop + "/in", home);
    scene.Plant(scene.Shared + "/home-link", home);
    scene.Plant(scene.Shared + "/secret-link", scene.Secret);
    const struct {
        const char* Name;
        QString Folder; // leads to the victim's home
        QString File;   // leads to the victim's secret
    } ways[] = {
        {"the first part", "{temporary}/exports", "{temporary}/exports/secret.txt"},
        {"a deeper part", "{temporary}/drop/in", "{temporary}/drop/in/secret.txt"},
        {"the last part", "{temporary}/home-link", "{temporary}/secret-link"},
    };
    const std::string data = Base64Lines(QByteArray("[Desktop Entry]\nExec=planted\n"));
    const auto refused = [](const Json& answer) {
        return answer.value("result", true) == false && answer.value("errorNumber", 0) == EACCES;
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.Name);
        const QString autostart = way.Folder + "/.config/autostart";
        files.CallWithPath("internal_makeFolder", autostart + "/new");
        EXPECT_TRUE(refused(answer())) << "makeFolder";
        files.CallWithPath("internal_makeFolder", way.Folder);
        const Json made = answer();
        EXPECT_TRUE(refused(made)) << "makeFolder of the link itself: " << made.dump();
        files.Call(
            "internal_fileSave",
            {{"sessionId", 1}, {"path", (autostart + "/report.desktop").toStdString()}, {"data", data}});
        EXPECT_TRUE(refused(answer())) << "fileSave";
        files.CallWithPath("internal_fileRead", way.File);
        EXPECT_TRUE(refused(answer())) << "fileRead";
        files.CallWithPath("internal_pathInfo", way.File);
        EXPECT_TRUE(refused(answer())) << "pathInfo";
        files.CallWithPath("internal_directoryListing", way.Folder);
        EXPECT_EQ(answer(), Json::object()) << "a listing that fails answers {}";
        // The PDF's road: the save's path rules, then its bytes written as a save writes them.
        FileServices::SaveTarget pdf = files.Services.BeginSave(autostart + "/page.pdf");
        ASSERT_TRUE(pdf.Path);
        FileServices::WriteBytes(pdf.Answer, *pdf.Path, "%PDF-1.4");
        EXPECT_TRUE(refused(pdf.Answer)) << "printToPdf";

        for (const auto& [method, route, answerOf] :
             std::initializer_list<std::tuple<const char*, std::string, const char*>>{
                 {"GET", "/read?path=" + query(way.File), "channel read"},
                 {"POST", "/ticket?path=" + query(way.File), "channel ticket"},
                 {"POST", "/save?path=" + query(autostart + "/report.desktop"), "channel save"}}) {
            const HttpAnswer reply = request(*channel, method, route);
            EXPECT_EQ(reply.Status, 403) << answerOf;
            EXPECT_EQ(reply.Body.value("errorNumber", 0), EACCES) << answerOf << ": " << reply.Body.dump();
        }
    }
    EXPECT_EQ(scene.AutostartEntries(), QStringList());
    EXPECT_EQ(ReadAll(scene.Secret), "the victim's secret");
    EXPECT_EQ(hiddenFiles(home), QStringList());
}

TEST_F(HostilePathsTest, WhatChangesBetweenTheChannelsCheckAndItsCommitIsNotWrittenThrough) {
    // A folder of the other user's: a shared file there with a second name (written in place),
    // and a new file the page saves beside it.
    const QString team = scene.Env().Path(QStringLiteral("tmp/team/")).chopped(1);
    SetMode(team, 0777);
    scene.GiveToOther(team);
    const QString shared = scene.Env().WriteFile(QStringLiteral("tmp/team/shared.csv"), "their table");
    SetMode(shared, 0666);
    ASSERT_EQ(
        ::link(QFile::encodeName(shared).constData(), QFile::encodeName(team + "/copy.csv").constData()), 0);
    const auto begin = [&](const QString& path) {
        const HttpAnswer begun = request(*channel, "POST", "/save?path=" + query(path));
        EXPECT_EQ(begun.Status, 201) << begun.Body.dump();
        const std::string id = begun.Body.value("save", "");
        EXPECT_EQ(request(*channel, "PUT", "/save/" + id + "?at=0", "the page's bytes").Status, 200);
        return id;
    };
    const std::string inPlace = begin(team + "/shared.csv");
    const std::string fresh = begin(team + "/report.desktop");
    // Between the saves' start and their commits the other user swaps the file for a link to the
    // victim's private file, and then the whole folder for a link to the victim's autostart
    // folder.
    ASSERT_EQ(::unlink(QFile::encodeName(shared).constData()), 0);
    scene.Plant(shared, scene.Secret);
    const HttpAnswer swapped = request(*channel, "POST", "/save/" + inPlace + "/commit");
    EXPECT_EQ(swapped.Body.value("result", true), false) << swapped.Body.dump();
    EXPECT_EQ(swapped.Body.value("errorNumber", 0), EAGAIN);
    EXPECT_EQ(ReadAll(scene.Secret), "the victim's secret");
    EXPECT_EQ(ReadAll(team + "/copy.csv"), "their table");

    ASSERT_EQ(::rename(QFile::encodeName(team).constData(), QFile::encodeName(team + ".moved").constData()),
              0);
    scene.Plant(team, scene.Autostart);
    const HttpAnswer moved = request(*channel, "POST", "/save/" + fresh + "/commit");
    EXPECT_EQ(moved.Body.value("result", false), true) << moved.Body.dump();
    EXPECT_EQ(ReadAll(team + ".moved/report.desktop"), "the page's bytes");
    EXPECT_EQ(scene.AutostartEntries(), QStringList());
    EXPECT_EQ(hiddenFiles(team + ".moved"), QStringList());
}

TEST_F(HostilePathsTest, AHardLinkPlantedInTheSharedFolderIsNotWrittenThrough) {
    // Another name for the victim's private file, in the shared folder.
    const QString planted = scene.Shared + "/report.csv";
    ASSERT_EQ(::link(QFile::encodeName(scene.Secret).constData(), QFile::encodeName(planted).constData()), 0);
    files.Call(
        "internal_fileSave",
        {{"sessionId", 1}, {"path", "{temporary}/report.csv"}, {"data", Base64Lines(QByteArray("table"))}});
    EXPECT_EQ(answer().value("result", false), true);
    EXPECT_EQ(ReadAll(scene.Secret), "the victim's secret");
    // And through the file channel, planted again.
    ASSERT_EQ(::unlink(QFile::encodeName(planted).constData()), 0);
    ASSERT_EQ(::link(QFile::encodeName(scene.Secret).constData(), QFile::encodeName(planted).constData()), 0);
    const HttpAnswer begun =
        request(*channel, "POST", "/save?path=" + query(QStringLiteral("{temporary}/report.csv")));
    const std::string id = begun.Body.value("save", "");
    EXPECT_EQ(request(*channel, "PUT", "/save/" + id + "?at=0", "the channel's table").Status, 200);
    EXPECT_EQ(request(*channel, "POST", "/save/" + id + "/commit").Body.value("result", false), true);
    EXPECT_EQ(ReadAll(planted), "the channel's table");
    EXPECT_EQ(ReadAll(scene.Secret), "the victim's secret");
}

namespace {

// A process saving as the host does (save_crash_helper), killed with SIGKILL when the test says.
class SavingProcess {
public:
    SavingProcess(const QStringList& arguments, const char* signal) {
        mProcess.start(QStringLiteral(SAVE_CRASH_HELPER), arguments);
        QByteArray said;
        while (!said.contains(signal) && mProcess.waitForReadyRead(60000))
            said += mProcess.readAllStandardOutput();
        mReady = said.contains(signal);
        if (!mReady)
            mProblem = said + mProcess.readAllStandardError();
    }
    ~SavingProcess() { Kill(); }
    bool Ready() const { return mReady; }
    QByteArray Problem() const { return mProblem; }
    void Kill() {
        if (mProcess.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(mProcess.processId()), SIGKILL);
        mProcess.waitForFinished(60000);
    }

private:
    QProcess mProcess;
    bool mReady = false;
    QByteArray mProblem;
};

} // namespace

TEST(UnfinishedSaves, HiddenFilesOfKilledSavesGoAtTheNextSaveAndAtStartLiveOnesStay) {
    TempEnvironment env;
    const QString folder = env.Path(QStringLiteral("docs/")).chopped(1);
    const QString data = env.Path(QStringLiteral("data/")).chopped(1);
    {
        SavingProcess killed({QStringLiteral("stage"), folder + "/big.bin", QString::number(8 << 20)},
                             "staged");
        SavingProcess killedInData({QStringLiteral("stage"), data + "/state.json", QString::number(1 << 20)},
                                   "staged");
        ASSERT_TRUE(killed.Ready() && killedInData.Ready()) << killed.Problem().constData();
        killed.Kill();
        killedInData.Kill();
    }
    const QStringList left = hiddenFiles(folder);
    ASSERT_EQ(left.size(), 1) << "a save killed in the middle leaves its hidden file";
    ASSERT_EQ(hiddenFiles(data).size(), 1);
    // Saves under way, in this process and in another, and a look-alike of another user's.
    SavingProcess alive({QStringLiteral("stage"), folder + "/other.bin", QString::number(1 << 20)}, "staged");
    ASSERT_TRUE(alive.Ready()) << alive.Problem().constData();
    Platform::FileReplacement live(folder + "/live.txt");
    live.Write("live", 4);
    const QString foreign = env.WriteFile(QStringLiteral("docs/.notes.txt.abc123.part"), "theirs");
    ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
    // The user's own file of the same naming that is no copy aside of the host's.
    env.WriteFile(QStringLiteral("docs/.plan.txt.k2.undo"), "not a copy aside");
    const QStringList before = hiddenFiles(folder);

    Platform::ReplaceFile(folder + "/next.txt", "the next save");
    QStringList expected = before;
    expected.removeAll(left.first());
    EXPECT_EQ(hiddenFiles(folder), expected) << "only the killed save's hidden file goes";
    live.Commit();
    EXPECT_EQ(ReadAll(folder + "/live.txt"), "live");

    // The data folder, when a window first knows it.
    PagePaths paths;
    paths.SetFolders({env.Path(QStringLiteral("resources/")), data, {}});
    EXPECT_EQ(hiddenFiles(data), QStringList());
}

TEST(UnfinishedSaves, AnInPlaceWriteCutShortIsUndoneByTheNextSaveOrTheNextStart) {
    for (const bool atStart : {false, true}) {
        SCOPED_TRACE(atStart ? "the next start" : "the next save into the folder");
        TempEnvironment env;
        const QString folder = env.Path(QStringLiteral("docs/")).chopped(1);
        const QString data = env.Path(QStringLiteral("data/")).chopped(1);
        // A file with six names: saved in place, so that all six keep seeing one content.
        const QByteArray old(1 << 20, 'o');
        const QString target = env.WriteFile(QStringLiteral("docs/report.txt"), old);
        for (int i = 1; i < 6; ++i)
            ASSERT_EQ(::link(QFile::encodeName(target).constData(),
                             QFile::encodeName(folder + "/name" + QString::number(i)).constData()),
                      0);
        constexpr qint64 NewSize = qint64(8) << 20;
        {
            // Stopped when the file reaches 4 MiB, half-way through the new content, then killed.
            SavingProcess saving({QStringLiteral("in-place"), target, QString::number(NewSize),
                                  QString::number(4 << 20), data},
                                 "stuck");
            ASSERT_TRUE(saving.Ready()) << saving.Problem().constData();
            saving.Kill();
        }
        const QByteArray torn = ReadAll(folder + "/name3");
        EXPECT_NE(torn, old);
        EXPECT_NE(torn.size(), NewSize) << "the write was cut short";
        EXPECT_EQ(QDir(folder).entryList({QStringLiteral(".*.undo")}, QDir::Files | QDir::Hidden).size(), 1);

        if (atStart) {
            PagePaths paths;
            paths.SetFolders({env.Path(QStringLiteral("resources/")), data, {}});
        } else {
            Platform::ReplaceFile(folder + "/unrelated.txt", "another save into the folder");
        }
        for (int i = 1; i < 6; ++i)
            EXPECT_EQ(ReadAll(folder + "/name" + QString::number(i)), old) << "name" << i;
        EXPECT_EQ(ReadAll(target), old);
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &status), 0);
        EXPECT_EQ(status.st_nlink, 6u) << "the names stay joined";
        EXPECT_EQ(hiddenFiles(folder), QStringList());
    }
}
