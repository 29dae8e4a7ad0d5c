// The demo's .deb and .rpm, each unpacked into a fresh folder as dpkg or rpm would lay it out,
// and started from there through its link in usr/bin; and the packages of an application made by
// scripts/new-app as Debian's and Fedora's package checkers see them.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <optional>

#include "install/build_support.h"
#include "support/child_processes.h"
#include "support/temp_environment.h"

using namespace TessavinBundle::Testing;

namespace {

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (done())
            return true;
        QThread::msleep(100);
    }
    return done();
}

// Packs the demo from the main build into folder with a CPack generator ("DEB", "RPM") and
// returns the package's path.
QString BuildPackage(const QString& folder, const QString& generator, QString& output) {
    const RunResult packed =
        RunProgram(QStringLiteral(CPACK_EXECUTABLE),
                   {QStringLiteral("-G"), generator, QStringLiteral("--config"),
                    QStringLiteral(MAIN_BUILD_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), folder},
                   300000, QStringLiteral(MAIN_BUILD_DIR));
    output = packed.output;
    const QStringList packages =
        QDir(folder).entryList({QStringLiteral("*.") + generator.toLower()}, QDir::Files);
    if (packed.exitCode != 0 || packages.size() != 1)
        return {};
    return QDir(folder).filePath(packages.first());
}

void expectUnpackedDemoWorks(const TempEnvironment& env, const QString& root);

TEST(DemoPackage, UnpackedItHoldsTheDesktopFilesAndTheDemoStartsThroughItsLink) {
    TempEnvironment env;
    QString output;
    const QString deb = BuildPackage(env.Path(QStringLiteral("dist")), QStringLiteral("DEB"), output);
    ASSERT_FALSE(deb.isEmpty()) << output.toStdString();

    const QString root = env.Path(QStringLiteral("root"));
    const RunResult unpacked = RunProgram(QStringLiteral("dpkg"), {QStringLiteral("-x"), deb, root}, 60000);
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.output.toStdString();
    const RunResult fields = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb}, 60000);
    EXPECT_TRUE(fields.output.contains(QStringLiteral("\nSection: web\n"))) << fields.output.toStdString();
    // A summary that does not start with the package's name.
    EXPECT_TRUE(fields.output.contains(QStringLiteral("\nDescription: Demo of a desktop host")))
        << fields.output.toStdString();
    expectUnpackedDemoWorks(env, root);
}

// The same files in an .rpm, unpacked with rpm2cpio and cpio as the package manager would lay
// them out.
TEST(DemoPackage, TheRpmHoldsTheSameFilesAndTheDemoStartsFromIt) {
    if (QStandardPaths::findExecutable(QStringLiteral("rpmbuild")).isEmpty())
        GTEST_SKIP() << "rpmbuild is not installed (apt-get install rpm)";
    TempEnvironment env;
    QString output;
    const QString rpm = BuildPackage(env.Path(QStringLiteral("dist")), QStringLiteral("RPM"), output);
    ASSERT_FALSE(rpm.isEmpty()) << output.toStdString();
    const QString root = env.Path(QStringLiteral("root"));
    QDir().mkpath(root);
    const RunResult unpacked =
        RunProgram(QStringLiteral("sh"),
                   {QStringLiteral("-c"), QStringLiteral("rpm2cpio \"$1\" | cpio -idm --quiet"),
                    QStringLiteral("sh"), rpm},
                   60000, root);
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.output.toStdString();
    const RunResult listed = RunProgram(QStringLiteral("rpm"), {QStringLiteral("-qlp"), rpm}, 60000);
    // Only the package's own files and folders: never a folder of the system such as /usr/bin.
    EXPECT_FALSE(listed.output.split(QLatin1Char('\n')).contains(QStringLiteral("/usr/bin")))
        << listed.output.toStdString();
    EXPECT_FALSE(listed.output.split(QLatin1Char('\n')).contains(QStringLiteral("/usr/share/applications")))
        << listed.output.toStdString();
    expectUnpackedDemoWorks(env, root);
}

void expectUnpackedDemoWorks(const TempEnvironment& env, const QString& root) {
    const QString id = QStringLiteral("com.tessavinbundle.demo");
    const QString share = root + QStringLiteral("/usr/share/");
    EXPECT_TRUE(QFileInfo::exists(share + QStringLiteral("applications/") + id + QStringLiteral(".desktop")));
    EXPECT_TRUE(
        QFileInfo::exists(share + QStringLiteral("metainfo/") + id + QStringLiteral(".metainfo.xml")));
    EXPECT_TRUE(QFileInfo::exists(share + QStringLiteral("icons/hicolor/scalable/apps/") + id +
                                  QStringLiteral(".svg")));
    for (const char* file : {"doc/tessavinbundle-demo/copyright", "doc/tessavinbundle-demo/changelog.gz",
                             "man/man1/tessavinbundle-demo.1.gz"})
        EXPECT_TRUE(QFileInfo::exists(share + QLatin1String(file))) << file;
    for (int size : {16, 32, 48, 64, 128, 256, 512}) {
        const QString icon =
            share + QStringLiteral("icons/hicolor/%1x%1/apps/").arg(size) + id + QStringLiteral(".png");
        EXPECT_EQ(QImage(icon).size(), QSize(size, size)) << icon.toStdString();
    }
    // The desktop menu and software centres read these two; their own checkers must accept them.
    const QList<QStringList> checks = {
        {QStringLiteral("desktop-file-validate"),
         share + QStringLiteral("applications/") + id + QStringLiteral(".desktop")},
        {QStringLiteral("appstreamcli"), QStringLiteral("validate"), QStringLiteral("--no-net"),
         share + QStringLiteral("metainfo/") + id + QStringLiteral(".metainfo.xml")}};
    for (const QStringList& check : checks) {
        const RunResult checked = RunProgram(check.first(), check.mid(1), 60000);
        EXPECT_EQ(checked.exitCode, 0) << check.join(' ').toStdString() << "\n"
                                       << checked.output.toStdString();
    }

    const QString folder = root + QStringLiteral("/usr/lib/tessavinbundle-demo");
    EXPECT_TRUE(
        QFileInfo(folder + QStringLiteral("/resources/compiled/linux/tessavinbundleweb")).isExecutable());
    // Nothing of the library's development files goes into the demo's package.
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/usr/include")));
    const QFileInfo link(root + QStringLiteral("/usr/bin/tessavinbundle-demo"));
    ASSERT_TRUE(link.isSymLink());
    EXPECT_EQ(link.symLinkTarget(), folder + QStringLiteral("/tessavinbundle-demo"));

    // Started through the link, it finds its resources beside the real executable, installs its
    // child into the user's data folder and shows the child's page.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("qt.webenginecontext.debug=false;tessavinbundle.timing.info=true"));
    QProcess demo;
    demo.setProcessEnvironment(environment);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start(link.filePath(), {});
    ASSERT_TRUE(demo.waitForStarted(10000));
    QByteArray log;
    const bool shown = waitUntil(
        [&] {
            demo.waitForReadyRead(50);
            log += demo.readAll();
            return log.contains("first document complete: http://127.0.0.1:");
        },
        90000);
    const QString child =
        env.DataHome() + QLatin1Char('/') + id + QStringLiteral("/application/tessavinbundleweb");
    EXPECT_TRUE(shown) << log.toStdString();
    EXPECT_EQ(ProcessesRunning(child).size(), 1);

    ::kill(pid_t(demo.processId()), SIGTERM);
    ASSERT_TRUE(demo.waitForFinished(30000));
    log += demo.readAll();
    EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.exitCode(), 0) << log.toStdString();
    EXPECT_TRUE(WaitUntilNoneRunning(child));
}

// The errors and warnings a checker printed, a line each.
std::string findingsOf(const QString& output) {
    QStringList findings;
    static const QRegularExpression finding(QStringLiteral("(^|: )[EW]: "));
    for (const QString& line : output.split(QLatin1Char('\n')))
        if (finding.match(line).hasMatch())
            findings << line;
    return findings.join(QLatin1Char('\n')).toStdString();
}

// A maker's own GPG key, made in a folder of the test (GNUPGHOME), that signs the .rpm as the
// generated project's documentation says; its public half is imported into rpm's keyring, which
// on Debian lies in HOME (~/.rpmdb). The key's agent is ended with it.
class SigningKey {
public:
    explicit SigningKey(const TempEnvironment& env) : mEnvironment(QProcessEnvironment::systemEnvironment()) {
        const QString home = env.Path(QStringLiteral("gnupg"));
        QDir().mkpath(home);
        QFile::setPermissions(home, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        mEnvironment.insert(QStringLiteral("GNUPGHOME"), home);
        mOutput = run(QStringLiteral("gpg"),
                      {QStringLiteral("--batch"), QStringLiteral("--passphrase"), QString(),
                       QStringLiteral("--quick-generate-key"), Name, QStringLiteral("rsa3072"),
                       QStringLiteral("sign"), QStringLiteral("never")});
        if (!mOutput.isEmpty())
            return;
        const QString exported = env.Path(QStringLiteral("RPM-GPG-KEY-maker"));
        mOutput = run(QStringLiteral("gpg"), {QStringLiteral("--armor"), QStringLiteral("--output"), exported,
                                              QStringLiteral("--export"), Address});
        if (mOutput.isEmpty())
            mOutput = run(QStringLiteral("rpm"), {QStringLiteral("--import"), exported});
    }
    ~SigningKey() {
        RunProgram(QStringLiteral("gpgconf"), {QStringLiteral("--kill"), QStringLiteral("gpg-agent")}, 60000,
                   QString(), mEnvironment);
    }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // Empty once the key is made and imported; otherwise the failing step's output.
    QString Failure() const { return mOutput; }

    // Signs the project's .rpm files with the documentation's command; empty on success.
    QString Sign(const QString& project) const {
        return run(
            QStringLiteral("sh"),
            {QStringLiteral("-c"),
             QStringLiteral("rpmsign --addsign --define \"_gpg_name $1\" --define \"__gpg /usr/bin/gpg\" "
                            "dist/*.rpm"),
             QStringLiteral("sh"), Address},
            project);
    }

private:
    QString run(const QString& program, const QStringList& arguments,
                const QString& folder = QString()) const {
        const RunResult result = RunProgram(program, arguments, 120000, folder, mEnvironment);
        return result.exitCode == 0 ? QString()
                                    : program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
                                          QStringLiteral(" failed:\n") + result.output;
    }

    inline static const QString Address = QStringLiteral("maker@example.invalid");
    inline static const QString Name = QStringLiteral("Package Test Maker <") + Address + QLatin1Char('>');
    QProcessEnvironment mEnvironment;
    QString mOutput;
};

// A new application's .deb and .rpm, with a Python or a Node child, its package settings left as
// new-app wrote them or set by the maker, checked with lintian and rpmlint as the generated
// project's documentation runs them: neither prints an error or a warning (the .rpm once signed
// with the maker's key; unsigned, no-signature alone). The .rpm names a web site, a vendor and a
// group, and each package carries its manual page compressed as its checker wants. The Python
// app's name ends in "-app", which rpmlint takes for a language code.
TEST(AppPackage, LintianAndRpmlintFindNothingTheProjectCouldAnswer) {
    bool rpm = true;
    for (const char* tool : {"rpmbuild", "rpmlint", "rpmsign", "gpg"})
        rpm = rpm && !QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty();
    TempEnvironment env;
    const QString prefix = env.Path(QStringLiteral("prefix"));
    const RunResult installed = InstallLibrary(prefix);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    std::optional<SigningKey> key;
    if (rpm) {
        key.emplace(env);
        ASSERT_EQ(key->Failure().toStdString(), "");
    }
    const struct {
        const char* name;
        const char* slug;
        const char* child;
        const char* licence;
        QByteArray settings; // replaces the package block's defaults
        const char* vendor;
        const char* group;
        const char* homepage;
    } cases[] = {
        {"Lint App", "lint-app", "python", "MIT", "", "Lint App developers", "Applications/Internet",
         "https://example.org/"},
        {"Node Tool", "node-tool", "node", "Apache-2.0",
         "set(APP_VENDOR \"Example Makers Ltd\")\nset(APP_RPM_GROUP \"Applications/Productivity\")\n"
         "set(APP_HOMEPAGE \"https://tools.example.org/node-tool\")\n",
         "Example Makers Ltd", "Applications/Productivity", "https://tools.example.org/node-tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString slug = QString::fromLatin1(c.slug);
        const QString project = env.Path(QStringLiteral("projects/") + slug);
        const RunResult generated =
            RunProgram(QStringLiteral("bash"),
                       {QStringLiteral(SOURCE_DIR "/scripts/new-app"), project, QStringLiteral("--name"),
                        QString::fromLatin1(c.name), QStringLiteral("--bundle-id"),
                        QStringLiteral("org.example.") + QString(slug).remove(QLatin1Char('-')),
                        QStringLiteral("--licence"), QString::fromLatin1(c.licence),
                        QStringLiteral("--child"), QString::fromLatin1(c.child)},
                       60000);
        ASSERT_EQ(generated.exitCode, 0) << generated.output.toStdString();
        if (!c.settings.isEmpty()) {
            const QString rules = project + QStringLiteral("/CMakeLists.txt");
            QByteArray text = ReadAll(rules);
            const QByteArray anchor = "set(APP_SUMMARY ";
            ASSERT_EQ(text.count(anchor), 1);
            text.replace(anchor, c.settings + anchor);
            QFile file(rules);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
        }
        const QString build = project + QStringLiteral("/build");
        const RunResult built = ConfigureAndBuild(project, build, prefix);
        ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();
        EXPECT_FALSE(built.output.contains(QStringLiteral("APP_SUMMARY"))) << built.output.toStdString();
        const RunResult packed = RunProgram(QStringLiteral(CPACK_EXECUTABLE), {}, 300000, build);
        ASSERT_EQ(packed.exitCode, 0) << packed.output.toStdString();
        const QString dist = project + QStringLiteral("/dist/");

        const QString deb = dist + QStringLiteral("%1_0.1.0-1_amd64.deb").arg(slug);
        const RunResult fields = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb}, 60000);
        EXPECT_TRUE(fields.output.contains(QStringLiteral("\nHomepage: %1\n").arg(QLatin1String(c.homepage))))
            << fields.output.toStdString();
        const RunResult debFiles = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb}, 60000);
        for (const QString& file : {QStringLiteral("/usr/share/man/man1/%1.1.gz\n").arg(slug),
                                    QStringLiteral("/usr/share/lintian/overrides/%1\n").arg(slug)})
            EXPECT_TRUE(debFiles.output.contains(file))
                << file.toStdString() << debFiles.output.toStdString();
        const auto check = [&](const QString& command) {
            return RunProgram(QStringLiteral("sh"), {QStringLiteral("-c"), command}, 300000, project);
        };
        const RunResult linted = check(QStringLiteral("lintian dist/*.deb"));
        EXPECT_EQ(linted.exitCode, 0) << linted.output.toStdString();
        EXPECT_EQ(findingsOf(linted.output), "") << linted.output.toStdString();

        if (!rpm)
            continue;
        const QString package = dist + QStringLiteral("%1-0.1.0-1.x86_64.rpm").arg(slug);
        const RunResult info = RunProgram(QStringLiteral("rpm"), {QStringLiteral("-qip"), package}, 60000);
        for (const QString& line :
             {QStringLiteral("Vendor      : ") + QLatin1String(c.vendor),
              QStringLiteral("Group       : ") + QLatin1String(c.group),
              QStringLiteral("URL         : ") + QLatin1String(c.homepage),
              QStringLiteral("License     : ") + QLatin1String(c.licence),
              QStringLiteral("Summary     : Local web application in a desktop window")})
            EXPECT_TRUE(info.output.split(QLatin1Char('\n')).contains(line)) << line.toStdString() << "\n"
                                                                             << info.output.toStdString();
        const RunResult rpmFiles =
            RunProgram(QStringLiteral("rpm"), {QStringLiteral("-qlp"), package}, 60000);
        EXPECT_TRUE(rpmFiles.output.split(QLatin1Char('\n'))
                        .contains(QStringLiteral("/usr/share/man/man1/%1.1.bz2").arg(slug)))
            << rpmFiles.output.toStdString();
        // lintian's overrides are the .deb's alone.
        EXPECT_FALSE(rpmFiles.output.contains(QStringLiteral("lintian"))) << rpmFiles.output.toStdString();
        const QString rpmlint = QStringLiteral("rpmlint -c packaging/rpmlint.toml dist/*.rpm");
        const RunResult unsignedCheck = check(rpmlint);
        EXPECT_EQ(findingsOf(unsignedCheck.output), slug.toStdString() + ".x86_64: E: no-signature")
            << unsignedCheck.output.toStdString();
        ASSERT_EQ(key->Sign(project).toStdString(), "");
        const RunResult checked = check(rpmlint);
        EXPECT_EQ(checked.exitCode, 0) << checked.output.toStdString();
        EXPECT_EQ(findingsOf(checked.output), "") << checked.output.toStdString();
    }
}

} // namespace
