// The desktop rows through the page services, without a web engine: their answers byte for byte
// (desktop services without a login item or a page refuse both; a refused path of a PDF is
// answered as a save is), start at login read and switched for the window's own item with only the options
// the application allows, which frames the clipboard takes for the site's own, and the PDF layouts a request
// can ask for.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include "desktop/desktop_methods.h"
#include "desktop/desktop_services.h"
#include "desktop/page_clipboard.h"
#include "page_services_fixture.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

class DesktopMethodsTest : public PageServicesFixture {
protected:
    DesktopMethodsTest() : PageServicesFixture(QStringLiteral("com.example.desktopmethods")) {}

    void send(const std::string& method, const std::string& parameters) {
        const std::string request = R"({"method":")" + method + R"(","parameters":)" + parameters + "}";
        services.Handle(token(), QJsonArray{QString::fromStdString(request)}, nullptr);
    }

    // The bodies the child received after the handshake, once there are count of them.
    std::vector<std::string> bodies(size_t count) {
        static_cast<void>(QTest::qWaitFor([&] { return server.Requests().size() >= count + 1; }, 10000));
        std::vector<std::string> list;
        const auto requests = server.Requests();
        for (size_t i = 1; i < requests.size(); ++i)
            list.push_back(requests[i].Body);
        return list;
    }
};

TEST_F(DesktopMethodsTest, WithoutALoginItemOrAPageBothRowsRefuse) {
    const std::string documents = env.Path(QStringLiteral("home/Documents")).toStdString();
    send("internal_startAtLogin", "{}");
    send("internal_printToPdf", R"({"path":"{documents}/page.pdf"})");
    // A refused path: the save's own answer.
    send("internal_printToPdf", R"({"path":"{documents}/a\u0000b.pdf"})");
    send("internal_fileSave", R"({"sessionId":"s1","path":"{documents}/a\u0000b.pdf","data":""})");
    const auto received = bodies(4);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[0], R"({"name":"internal_startAtLogin","data":{"result":false,"enabled":false,)"
                           R"("errorMessage":"This window cannot start at login."}})");
    EXPECT_EQ(received[1],
              R"({"name":"internal_printToPdf","data":{"path":"{documents}/page.pdf","actualPath":")" +
                  documents + R"(/page.pdf","result":false,"errorMessage":"There is no page to print."}})");
    const Json printed = Json::parse(received[2])["data"];
    EXPECT_EQ(printed, Json::parse(received[3])["data"]);
    EXPECT_EQ(printed.value("result", true), false);
    EXPECT_EQ(printed.value("errorMessage", std::string()), "The path contains a NUL character.");
}

TEST_F(DesktopMethodsTest, StartAtLoginIsReadAndSwitchedForTheWindowsItem) {
    desktop.SetLoginItem({QStringLiteral("com.example.desktopmethods"),
                          QStringLiteral("Example"),
                          QStringLiteral("/opt/example/run"),
                          {QStringLiteral("--tray")}});
    const QString entry =
        env.Root() + QStringLiteral("/home/.config/autostart/com.example.desktopmethods.desktop");
    send("internal_startAtLogin", "{}");
    send("internal_startAtLogin", R"({"enabled":true})");
    ASSERT_EQ(bodies(2).size(), 2u);
    EXPECT_TRUE(ReadAll(entry).contains("\nExec=/opt/example/run --tray\n"));
    // Nothing that reads as a boolean: dropped, nothing changed, no answer.
    send("internal_startAtLogin", R"({"enabled":[true]})");
    send("internal_startAtLogin", R"({"enabled":false})");
    const auto received = bodies(3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], R"({"name":"internal_startAtLogin","data":{"result":true,"enabled":false}})");
    EXPECT_EQ(received[1], R"({"name":"internal_startAtLogin","data":{"result":true,"enabled":true}})");
    EXPECT_EQ(received[2], R"({"name":"internal_startAtLogin","data":{"result":true,"enabled":false}})");
    EXPECT_FALSE(QFileInfo::exists(entry));
}

// A start with debugging and engine switches: the entry repeats only the options the application
// allows, so no debugging port or unsandboxed engine opens at every login.
TEST_F(DesktopMethodsTest, StartAtLoginRepeatsOnlyTheApplicationsAllowedOptions) {
    const QStringList allowed{QStringLiteral("--tray"), QStringLiteral("--appearance=")};
    const struct {
        QStringList commandLine; // the program first
        const char* exec;
    } cases[] = {
        {{"/opt/example/run", "--remote-debugging-port=9222", "--tray", "--remote-debugging-port", "9223",
          "--no-sandbox", "--remote=http://192.0.2.1/", "--remote", "http://192.0.2.1/", "--dev",
          "--dev=child", "--dev", "child", "--appearance=dark", "--appearance", "light", "--no-sandbox=1",
          "-tray", "--Tray"},
         "Exec=/opt/example/run --tray --appearance=dark"},
        // After --webEngineArgs every switch is the engine's, however it is named.
        {{"/opt/example/run", "--appearance=light", "--webEngineArgs", "--remote-debugging-port=9222",
          "--no-sandbox", "--tray", "--appearance=dark"},
         "Exec=/opt/example/run --appearance=light"},
        // After "--" only items to open.
        {{"/opt/example/run", "--", "--tray", "notes.txt"}, "Exec=/opt/example/run"},
        // An allowed name is matched whole; a value option needs its value.
        {{"/opt/example/run", "--appearance=", "--tray=1", "--trayx", "--appearancex=dark",
          "--remote-debugging-pipe", "--user-data-dir=/tmp/x", "--js-flags=--allow-natives-syntax"},
         "Exec=/opt/example/run"},
    };
    const QString entry =
        env.Root() + QStringLiteral("/home/.config/autostart/com.example.desktopmethods.desktop");
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        desktop.SetLoginItem({QStringLiteral("com.example.desktopmethods"), QStringLiteral("Example"),
                              c.commandLine.first(),
                              DesktopServices::LoginArguments(c.commandLine, allowed)});
        send("internal_startAtLogin", R"({"enabled":true})");
        ++sent;
        ASSERT_EQ(bodies(sent).size(), sent);
        const QStringList lines = QString::fromUtf8(ReadAll(entry)).split(QLatin1Char('\n'));
        EXPECT_EQ(
            lines.filter(QRegularExpression(QStringLiteral("^Exec="))).join(QLatin1Char('|')).toStdString(),
            c.exec);
    }
    // Nothing allowed, nothing kept.
    EXPECT_TRUE(
        DesktopServices::LoginArguments({"/opt/example/run", "--tray", "--no-sandbox"}, {}).isEmpty());
}

// Which frames the clipboard takes for the site's own: the site's origin exactly, its blobs, and
// about: documents (of their maker's origin); anything else switches it off for the page.
TEST(PageClipboard, OnlyTheSitesOriginCountsAsItsOwnFrame) {
    const QUrl site(QStringLiteral("http://127.0.0.1:8080/"));
    const struct {
        const char* url;
        bool own;
    } cases[] = {
        {"http://127.0.0.1:8080/frame.html?x#y", true},
        {"HTTP://127.0.0.1:8080/", true},
        {"blob:http://127.0.0.1:8080/0b1e5e8c-0000-4000-8000-000000000000", true},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"http://127.0.0.1:8081/frame.html", false},
        {"http://localhost:8080/frame.html", false},
        {"https://127.0.0.1:8080/", false},
        {"http://127.0.0.1:80801/", false},
        {"blob:http://127.0.0.1:8081/0b1e5e8c-0000-4000-8000-000000000000", false},
        {"blob:null/0b1e5e8c-0000-4000-8000-000000000000", false},
        {"data:text/html,<script>document.execCommand('paste')</script>", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(PageClipboard::IsOwnFrame(QUrl(QString::fromUtf8(c.url)), site), c.own);
    }
}

TEST(PdfLayout, TheRequestsSizeOrientationAndMarginsOrWhatIsWrong) {
    const struct {
        const char* parameters;
        QSizeF pageMm; // as laid out, orientation applied
        QMarginsF marginsMm;
        const char* wrong; // part of the refusal, or null
    } cases[] = {
        {R"({})", {210, 297}, {10, 10, 10, 10}, nullptr},
        {R"({"pageSize":"letter","landscape":true,"margins":0})", {279.4, 215.9}, {0, 0, 0, 0}, nullptr},
        {R"({"pageSize":{"width":100,"height":50},"margins":{"left":5,"top":6}})",
         {100, 50},
         {5, 6, 10, 10},
         nullptr},
        {R"({"pageSize":"A99"})", {}, {}, "A99"},
        {R"({"pageSize":{"width":-1,"height":50}})", {}, {}, "width and a height"},
        {R"({"pageSize":{"width":100}})", {}, {}, "width and a height"},
        {R"({"pageSize":{"width":20000,"height":50}})", {}, {}, "at most"},
        {R"({"margins":"wide"})", {}, {}, "margins"},
        {R"({"margins":{"top":-2}})", {}, {}, "margins"},
        {R"({"pageSize":{"width":100,"height":50},"margins":25})", {}, {}, "no room"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        const auto layout = PdfLayoutOf(Json::parse(c.parameters));
        if (c.wrong) {
            ASSERT_TRUE(std::holds_alternative<QString>(layout));
            EXPECT_TRUE(std::get<QString>(layout).contains(QLatin1String(c.wrong)))
                << std::get<QString>(layout).toStdString();
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<QPageLayout>(layout)) << std::get<QString>(layout).toStdString();
        const QPageLayout& made = std::get<QPageLayout>(layout);
        const QSizeF page = made.fullRect(QPageLayout::Millimeter).size();
        EXPECT_NEAR(page.width(), c.pageMm.width(), 0.2);
        EXPECT_NEAR(page.height(), c.pageMm.height(), 0.2);
        const QMarginsF margins = made.margins(QPageLayout::Millimeter);
        EXPECT_NEAR(margins.left(), c.marginsMm.left(), 0.01);
        EXPECT_NEAR(margins.top(), c.marginsMm.top(), 0.01);
        EXPECT_NEAR(margins.right(), c.marginsMm.right(), 0.01);
        EXPECT_NEAR(margins.bottom(), c.marginsMm.bottom(), 0.01);
    }
}

} // namespace
