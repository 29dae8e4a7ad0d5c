// The application's secrets against a real Secret Service: gnome-keyring on a bus of the test's
// own, its login keyring made and unlocked for the test. The keeper stores, reads, overwrites and
// deletes; two applications never see each other's items; any name and a 1 MiB value go through
// whole; the items are those `secret-tool` finds with the same attributes (a child's way in).
// Without a Secret Service, or with the keyring locked, every request is answered with a reason
// and nothing is written anywhere; a service that never answers is given up at the keeper's
// bound while the window's thread goes on. Last, the round trip through the demo's page.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QDirIterator>
#include <QProcess>
#include <QTimer>
#include <QUuid>
#include <QWebEnginePage>

#include "../bundle/view_test_support.h"
#include "../e2e/demo_window.h"
#include "../e2e/page_support.h"
#include "desktop/secret_keeper.h"
#include "support/private_keyring.h"
#include "support/private_session_bus.h"
#include "support/temp_environment.h"
#include "support/test_application.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;
using namespace std::chrono_literals;

namespace {

// Two applications in one reverse-domain style; key() below turns the part after the last dot into
// the display name, so Notes gives "Example notes" and Mail gives "Example mail".
const QString Notes = QStringLiteral("org.example.notes");
const QString Mail = QStringLiteral("org.example.mail");

// Builds a SecretKey of application, display name and item name, where the display name is
// "Example " plus the part after the last dot: for "org.example.notes" and "token" that is
// {"org.example.notes", "Example notes", "token"}.
Platform::SecretKey key(const QString& application, const QString& name) {
    return {application, QStringLiteral("Example ") + application.section(QLatin1Char('.'), -1), name};
}

// The keeper's answer to one request, which must come later, on this thread, not from the call.
Json answerOf(const std::function<void(SecretKeeper::Done)>& request) {
    // The callback writes into this local by reference, so answerOf must not return before the
    // answer arrives. The check right after the call fails if the keeper answered from inside the
    // call.
    std::optional<Json> answer;
    request([&answer](const Json& given) { answer = given; });
    EXPECT_FALSE(answer) << "answered before the request returned: the window waited";
    EXPECT_TRUE(WaitFor([&] { return answer.has_value(); }, 60000));
    // If no answer came within the wait, an empty Json is returned so the caller's comparisons
    // fail rather than the test reading an empty optional.
    return answer.value_or(Json());
}

// The items `secret-tool` finds with attributes, as it prints them (secrets included).
QString secretToolSearch(const QString& busAddress, const QStringList& attributes) {
    // The child gets the private bus address in its own environment, so it searches the test's
    // keyring and not one belonging to the session. Merged channels put any error text from
    // secret-tool into the returned text that failure messages print.
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    tool.setProcessEnvironment(environment);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    // "--all" makes secret-tool print every matching item and not only the first, so counting
    // "secret = " lines counts the items.
    tool.start(QStringLiteral("secret-tool"),
               QStringList{QStringLiteral("search"), QStringLiteral("--all")} + attributes);
    EXPECT_TRUE(tool.waitForFinished(30000));
    return QString::fromUtf8(tool.readAll());
}

// Every file below folder.
QStringList filesBelow(const QString& folder) {
    QStringList files;
    // Hidden and system entries are listed too, and subfolders are walked, so any file written
    // below the folder counts. The entries returned are full paths.
    QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (walk.hasNext())
        files << walk.next();
    return files;
}

class SecretsTest : public ::testing::Test {
protected:
    // The keyring must come up, or every test in the fixture stops here. Its bus address then goes
    // into this process's environment so the keeper's requests reach it.
    void SetUp() override {
        ASSERT_TRUE(keyring.Start()) << keyring.Problem().toStdString()
                                     << " (scripts/install-deps installs gnome-keyring and libsecret-tools)";
        qputenv("DBUS_SESSION_BUS_ADDRESS", keyring.Address().toUtf8());
    }

    // Members are built in this order and destroyed in reverse, so the keeper is gone before the
    // keyring and the temporary environment are torn down.
    TempEnvironment env;
    PrivateKeyring keyring;
    // The keeper's bound for one request; 30 s is far more than a working keyring needs.
    SecretKeeper keeper{30s};

    // Each helper runs one keeper request through answerOf, so a test reads the answer as a value
    // while the answer is still checked to come later.
    Json store(const Platform::SecretKey& k, const QString& value) {
        return answerOf([&](SecretKeeper::Done done) { keeper.Store(k, value, std::move(done)); });
    }
    Json read(const Platform::SecretKey& k) {
        return answerOf([&](SecretKeeper::Done done) { keeper.Read(k, std::move(done)); });
    }
    Json remove(const Platform::SecretKey& k) {
        return answerOf([&](SecretKeeper::Done done) { keeper.Delete(k, std::move(done)); });
    }
    Json status() {
        return answerOf([&](SecretKeeper::Done done) { keeper.Status(std::move(done)); });
    }
};

TEST_F(SecretsTest, StoresReadsOverwritesAndDeletes) {
    const auto token = key(Notes, QStringLiteral("token"));
    // Status reports the Login collection as unlocked before anything is stored. Reading a name
    // never stored answers with found false rather than an error.
    EXPECT_EQ(status(), Json::parse(R"({"result": true, "store": "Secret Service", "collection": "Login",
                                        "locked": false})"));
    EXPECT_EQ(read(token), Json::parse(R"({"result": true, "name": "token", "found": false})"));
    EXPECT_EQ(store(token, QStringLiteral("first")), Json::parse(R"({"result": true, "name": "token"})"));
    EXPECT_EQ(read(token),
              Json::parse(R"({"result": true, "name": "token", "found": true, "value": "first"})"));
    EXPECT_EQ(store(token, QStringLiteral("second")), Json::parse(R"({"result": true, "name": "token"})"));
    EXPECT_EQ(read(token)["value"], "second");
    // One item, labelled with the application's name, which secret-tool reaches by the same
    // attributes.
    const QString found =
        secretToolSearch(keyring.Address(), {QStringLiteral("application"), Notes, QStringLiteral("name"),
                                             QStringLiteral("token")});
    // Exactly one "secret = " line means the second store replaced the first item instead of
    // adding one beside it.
    EXPECT_EQ(found.count(QStringLiteral("secret = ")), 1) << found.toStdString();
    EXPECT_TRUE(found.contains(QStringLiteral("secret = second"))) << found.toStdString();
    // The label is the key's display name, then ": ", then the item's name.
    EXPECT_TRUE(found.contains(QStringLiteral("label = Example notes: token"))) << found.toStdString();

    EXPECT_EQ(remove(token), Json::parse(R"({"result": true, "name": "token", "deleted": true})"));
    EXPECT_EQ(read(token)["found"], false);
    // Deleting what is already gone still succeeds, with deleted false.
    EXPECT_EQ(remove(token), Json::parse(R"({"result": true, "name": "token", "deleted": false})"));
    // Searching by the application attribute alone finds nothing left for Notes.
    EXPECT_FALSE(secretToolSearch(keyring.Address(), {QStringLiteral("application"), Notes})
                     .contains(QStringLiteral("secret = ")));
}

// Items are told apart by the application attribute: the same name under Mail is not found and
// does not overwrite Notes' item, and deleting Mail's item leaves Notes' item as it was.
TEST_F(SecretsTest, TwoApplicationsNeverSeeEachOthersSecrets) {
    EXPECT_EQ(store(key(Notes, QStringLiteral("token")), QStringLiteral("notes' own"))["result"], true);
    EXPECT_EQ(read(key(Mail, QStringLiteral("token")))["found"], false);
    EXPECT_EQ(store(key(Mail, QStringLiteral("token")), QStringLiteral("mail's own"))["result"], true);
    EXPECT_EQ(read(key(Notes, QStringLiteral("token")))["value"], "notes' own");
    EXPECT_EQ(read(key(Mail, QStringLiteral("token")))["value"], "mail's own");
    EXPECT_EQ(remove(key(Mail, QStringLiteral("token")))["deleted"], true);
    EXPECT_EQ(read(key(Notes, QStringLiteral("token")))["value"], "notes' own");
}

TEST_F(SecretsTest, AnyNameAndValueGoThroughWhole) {
    QString large;
    // Builds 1 << 20 = 1048576 characters cycling through the 95 printable ASCII characters from
    // space (i % 95 added to ' '). Each is one byte in UTF-8, so the byte size checked at the end
    // is also 1 << 20.
    large.reserve(1 << 20);
    for (int i = 0; large.size() < (1 << 20); ++i)
        large += QChar(u' ' + i % 95);
    // Names and values with quotes, slashes and "..", characters outside the Basic Multilingual
    // Plane, control characters, a name equal to an attribute key, a 1024-character name and the 1
    // MiB value. fromUtf8 with an explicit size keeps the embedded NUL and the text after it.
    const struct {
        QString name;
        QString value;
    } cases[] = {
        {QStringLiteral("with space and \"quotes\" \\ back/slash/../.."), QStringLiteral("v1")},
        {QStringLiteral("ünïcödé ✓ 🔑 名前"), QStringLiteral("wert ✓ 🔑")},
        {QStringLiteral("new\nline\ttab\r*?[]{}$`'<>&%#;|"),
         QString::fromUtf8("line one\nline two\0end", 22)},
        {QStringLiteral("application"), QStringLiteral("a name like an attribute's")},
        {QString(1024, QLatin1Char('n')), QStringLiteral("longest name")},
        {QStringLiteral("large"), large},
    };
    // Everything is stored first and read back afterwards, so two names that were wrongly mapped
    // to the same item would show up as a wrong value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.left(40).toStdString());
        EXPECT_EQ(store(key(Notes, c.name), c.value)["result"], true);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.left(40).toStdString());
        const Json answer = read(key(Notes, c.name));
        // Both sides are compared as UTF-8, the form toStdString gives.
        EXPECT_EQ(answer["name"], c.name.toStdString());
        EXPECT_EQ(answer["value"], c.value.toStdString());
    }
    // The length check stands on its own, so a cut-off value is reported by size and not only as a
    // mismatch.
    EXPECT_EQ(read(key(Notes, QStringLiteral("large"))).value("value", std::string()).size(),
              size_t(1 << 20));
}

// The keyring is locked after one successful store. Status still succeeds but reports locked true,
// and every later request must fail without waiting for an unlock.
TEST_F(SecretsTest, ALockedKeyringIsAnsweredWithoutWaitingAndNothingIsStored) {
    const auto token = key(Notes, QStringLiteral("token"));
    ASSERT_EQ(store(token, QStringLiteral("kept"))["result"], true);
    ASSERT_TRUE(keyring.Lock());
    // The four requests in the braced list below run in the order written, because elements of a
    // braced list are evaluated left to right: store, read, delete, then a store under a new name.
    EXPECT_EQ(status(), Json::parse(R"({"result": true, "store": "Secret Service", "collection": "Login",
                                        "locked": true})"));
    // The unlock prompt cannot come up here: the keyring stays locked and each request says so.
    for (const Json& answer : {store(token, QStringLiteral("changed")), read(token), remove(token),
                               store(key(Notes, QStringLiteral("new")), QStringLiteral("v"))}) {
        SCOPED_TRACE(answer.dump());
        EXPECT_EQ(answer["result"], false);
        EXPECT_NE(answer.value("errorMessage", std::string()).find("is locked and was not unlocked"),
                  std::string::npos);
        // No error message may carry the stored value "kept".
        EXPECT_EQ(answer.value("errorMessage", std::string()).find("kept"), std::string::npos);
    }
    // The failed requests must not have left a file below the test's environment.
    EXPECT_TRUE(filesBelow(env.Root()).isEmpty()) << filesBelow(env.Root()).join(u' ').toStdString();
}

// A keeper and the answers it gives where no Secret Service is.
TEST(SecretsWithoutService, EveryRequestSaysWhyAndNothingIsWrittenAnywhere) {
    // Two cases: a bus on which nothing owns org.freedesktop.secrets, and an empty address. Each
    // must give its own reason and also state that nothing was stored.
    TempEnvironment env;
    PrivateSessionBus bare;
    ASSERT_TRUE(bare.StartBare());
    const struct {
        const char* desktop;
        QByteArray address;
        const char* why;
    } cases[] = {
        {"a session bus without a keyring", QByteArray::fromStdString(bare.Address()),
         "nothing provides org.freedesktop.secrets on the session bus"},
        // XDG_RUNTIME_DIR holds no bus socket either.
        {"no session bus at all", QByteArray(), "there is no session bus"},
    };
    // One keeper serves both cases, and the second case expects a different reason, so the test
    // requires the keeper to use the changed address on later requests.
    SecretKeeper keeper(30s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        qputenv("DBUS_SESSION_BUS_ADDRESS", c.address);
        const auto token = key(Notes, QStringLiteral("token"));
        const Json answers[] = {
            answerOf([&](SecretKeeper::Done done) { keeper.Status(std::move(done)); }),
            answerOf(
                [&](SecretKeeper::Done done) { keeper.Store(token, QStringLiteral("v"), std::move(done)); }),
            answerOf([&](SecretKeeper::Done done) { keeper.Read(token, std::move(done)); }),
            answerOf([&](SecretKeeper::Done done) { keeper.Delete(token, std::move(done)); }),
        };
        for (const Json& answer : answers) {
            EXPECT_EQ(answer["result"], false) << answer.dump();
            const std::string message = answer.value("errorMessage", std::string());
            EXPECT_NE(message.find(c.why), std::string::npos) << message;
            EXPECT_NE(message.find("nothing was stored anywhere"), std::string::npos) << message;
        }
        // Checked after each case, so a file left by either case is caught there.
        EXPECT_TRUE(filesBelow(env.Root()).isEmpty()) << filesBelow(env.Root()).join(u' ').toStdString();
    }
}

// Takes the Secret Service's name and every call to it, and answers none.
class SilentService : public QDBusVirtualObject {
public:
    // Introspection gives nothing. Returning true from handleMessage marks each call as handled
    // while sending no reply, so a caller waits until its own bound. Received counts the calls
    // taken.
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override {
        ++Received;
        return true;
    }
    int Received = 0;
};

// A service that owns the Secret Service's name and takes every call but never replies.
TEST(SecretsWithoutService, AServiceThatNeverAnswersIsGivenUpAtTheBound) {
    TempEnvironment env;
    PrivateSessionBus bare;
    ASSERT_TRUE(bare.StartBare());
    // A separately named connection, under a fresh UUID, so owning the name does not touch the
    // process's default session connection.
    const QString connection = QUuid::createUuid().toString();
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(bare.Address()), connection);
    SilentService silent;
    // With SubPath, calls to any object path below /org/freedesktop/secrets also reach the silent
    // object.
    ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/secrets"), &silent,
                                          QDBusConnection::SubPath));
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.secrets")));
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bare.Address()));

    // A short bound keeps the test quick. The expected message says "within 1 s" for this 1500 ms
    // bound.
    SecretKeeper keeper(1500ms);
    std::vector<Json> answers;
    // Two requests: the second waits behind the first and is bounded all the same.
    keeper.Store(key(Notes, QStringLiteral("token")), QStringLiteral("v"),
                 [&](const Json& answer) { answers.push_back(answer); });
    keeper.Status([&](const Json& answer) { answers.push_back(answer); });
    // Neither request may be answered from inside its call.
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(WaitFor([&] { return answers.size() == 2; }, 60000));
    // The silent service took the call on this thread while the keeper waited.
    EXPECT_GT(silent.Received, 0);
    for (const Json& answer : answers) {
        EXPECT_EQ(answer["result"], false);
        EXPECT_NE(answer.value("errorMessage", std::string()).find("gave no answer within 1 s"),
                  std::string::npos)
            << answer.dump();
    }
    // The store is answered first, and its answer still carries the item's name.
    EXPECT_EQ(answers[0]["name"], "token");
    // The name is released and the connection closed before the silent object and the bus are
    // destroyed at the end of the test.
    bus.unregisterService(QStringLiteral("org.freedesktop.secrets"));
    QDBusConnection::disconnectFromBus(connection);
}

TEST_F(SecretsTest, ThePageKeepsItsSecretsInTheKeyring) {
    // Errors shown earlier are cleared, so the check at the end sees only those raised by this
    // test.
    TestApplication::Instance()->ShownErrors.clear();
    const auto view = OpenDemoWindow();
    ASSERT_TRUE(DemoPageShown(*view));
    QWebEnginePage* page = view->Viewer()->page();
    // The parameters are JavaScript source placed straight into the call, so 'x'.repeat(1 << 20)
    // builds the value inside the page. Each call waits up to 60000 for its value.
    const auto call = [page](const char* method, const QString& parameters) {
        return PageValue(
            page, QStringLiteral("TessavinBundleDemo.call('%1', %2)").arg(QLatin1String(method), parameters),
            60000);
    };
    EXPECT_EQ(call("internal_secretStatus", QStringLiteral("{}")),
              Json::parse(
                  R"({"result": true, "store": "Secret Service", "collection": "Login", "locked": false})"));
    EXPECT_EQ(call("internal_secretStore", QStringLiteral("{name: 'api token', value: 's3cret ✓'}")),
              Json::parse(R"({"result": true, "name": "api token"})"));
    EXPECT_EQ(call("internal_secretRead", QStringLiteral("{name: 'api token'}")),
              Json::parse(R"({"result": true, "name": "api token", "found": true, "value": "s3cret ✓"})"));
    // A value of 1 MiB, made in the page.
    EXPECT_EQ(call("internal_secretStore", QStringLiteral("{name: 'large', value: 'x'.repeat(1 << 20)}")),
              Json::parse(R"({"result": true, "name": "large"})"));
    // The 1 MiB value makes the whole round trip page, keeper, keyring, keeper and back to the
    // page unchanged.
    EXPECT_EQ(call("internal_secretRead", QStringLiteral("{name: 'large'}")).value("value", std::string()),
              std::string(1 << 20, 'x'));
    // Under the demo's bundle identifier, labelled with the application's name.
    const QString found =
        secretToolSearch(keyring.Address(), {QStringLiteral("application"), DemoBundleIdentifier,
                                             QStringLiteral("name"), QStringLiteral("api token")});
    // The same item is reached from outside under the demo's bundle identifier.
    EXPECT_TRUE(found.contains(QStringLiteral("secret = s3cret ✓"))) << found.toStdString();
    EXPECT_EQ(call("internal_secretDelete", QStringLiteral("{name: 'api token'}")),
              Json::parse(R"({"result": true, "name": "api token", "deleted": true})"));
    EXPECT_EQ(call("internal_secretRead", QStringLiteral("{name: 'api token'}"))["found"], false);
    // The demo's Secret controls: each button's outcome once it is no longer waiting.
    PageValue(page, QStringLiteral(R"((() => {
        window.secretOutcome = (button, output = 'secretResult') => new Promise((resolve) => {
            const shown = document.getElementById(output);
            const seen = new MutationObserver(() => {
                if (!shown.className.includes('pending')) { seen.disconnect(); resolve(shown.textContent); }
            });
            seen.observe(shown, {attributes: true, childList: true, characterData: true, subtree: true});
            document.getElementById(button).click();
        });
        document.getElementById('secretName').value = 'from the card';
        document.getElementById('secretValue').value = 'typed ✓';
        return true; })())"));
    // secretOutcome starts observing before it clicks, so the output's change away from "pending"
    // cannot be missed. The store then empties the value field.
    EXPECT_EQ(PageValue(page, QStringLiteral("secretOutcome('secretStore')"), 60000),
              "Stored \"from the card\" in the keyring");
    EXPECT_EQ(PageValue(page, QStringLiteral("document.getElementById('secretValue').value")), "");
    // The read puts the value back: "typed ✓" is t, y, p, e, d, a space and ✓, which gives the 7
    // characters in the message.
    EXPECT_EQ(PageValue(page, QStringLiteral("secretOutcome('secretRead')"), 60000),
              "Read \"from the card\" (7 characters) into the field");
    EXPECT_EQ(PageValue(page, QStringLiteral("document.getElementById('secretValue').value")), "typed ✓");
    // The status button writes to its own output element, secretStatus, rather than secretResult.
    EXPECT_EQ(PageValue(page, QStringLiteral("secretOutcome('secretStatusCheck', 'secretStatus')"), 60000),
              "Secret Service, keyring \"Login\"");
    EXPECT_EQ(PageValue(page, QStringLiteral("secretOutcome('secretDelete')"), 60000),
              "Deleted \"from the card\"");

    // The page matches answers to calls of one method by their order: a refusal made at once
    // waits for the answer of the store before it.
    EXPECT_EQ(PageValue(page,
                        QStringLiteral("Promise.all([TessavinBundleDemo.call('internal_secretStore', "
                                       "{name: 'first', value: 'v'}), TessavinBundleDemo.call("
                                       "'internal_secretStore', {name: '', value: 'v'})])"),
                        60000),
              Json::parse(R"([{"result": true, "name": "first"},
                              {"result": false, "errorMessage": "A secret needs a name.", "name": ""}])"));
    // Made on its own, the nameless store is refused in the same words.
    const Json nameless = call("internal_secretStore", QStringLiteral("{name: '', value: 'v'}"));
    EXPECT_EQ(nameless,
              Json::parse(R"({"result": false, "errorMessage": "A secret needs a name.", "name": ""})"));
    // None of these requests, the refusals included, may have shown an error to the user.
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

} // namespace

int main(int argc, char** argv) {
    // Given a place before any thread starts; each test points it at its own bus.
    TempEnvironment::Reserve();
    // The variable is set here, before RunGuiTests starts, and only when it is absent, so an
    // address already given is left as it is.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    return RunGuiTests(argc, argv);
}
