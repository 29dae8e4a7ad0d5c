// A child update seen through a real window: the load sequence fetches the manifest from a
// loopback server, the download's progress reaches LoadStatusChanged with state 1 and rises to
// 100, and the window then starts the new child.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QDir>
#include <QFile>
#include <zip.h>

#include "bundle/view_test_support.h"
#include "update_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;
using namespace std::chrono_literals;

namespace {

// A zip of the given files (name, bytes, mode), made with libzip.
std::string makeZip(const QString& path, const std::vector<std::tuple<std::string, QByteArray, int>>& files) {
    // zip_open with ZIP_CREATE | ZIP_TRUNCATE makes a new archive or empties an existing one at
    // path, so the result holds only the given entries; error receives libzip's code if opening
    // fails.
    int error = 0;
    zip_t* archive = zip_open(path.toUtf8().constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    // zip_source_buffer with a zero free flag neither copies nor frees the bytes, and libzip reads
    // them only when zip_close writes the archive, so each buffer is kept alive here until then.
    std::vector<QByteArray> kept;
    for (const auto& [name, bytes, mode] : files) {
        kept.push_back(bytes);
        zip_source_t* source =
            zip_source_buffer(archive, kept.back().constData(), zip_uint64_t(kept.back().size()), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(index, 0);
        // For ZIP_OPSYS_UNIX the upper 16 bits of the external attributes carry the Unix mode,
        // e.g. 0755 << 16 for fakechild, so an extractor that honours them can restore the
        // executable bit.
        zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                         zip_uint32_t(mode) << 16);
    }
    // The archive is written to disk only by zip_close, so the file is read back after it.
    EXPECT_EQ(zip_close(archive), 0);
    // The whole archive is returned as bytes so the server can serve it from memory.
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
}

// Gives an empty array when the file cannot be opened, which the comparisons below then treat as a
// mismatch.
QByteArray readAll(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

TEST(UpdateWindow, AChildUpdateShowsRisingProgressAndTheNewChildRuns) {
    TempEnvironment env;
    // The test application is shared across tests, so errors recorded by an earlier test are
    // cleared before the final emptiness check.
    TestApplication::Instance()->ShownErrors.clear();
    const QString resources = env.Path(QStringLiteral("resources"));
    // The shipped executable's bytes are reused as version 2's fakechild, so the installed child
    // can really start.
    const QString shipped = InstallFakeChild(resources);

    // Version 2 of the child: the same executable, its configuration, a marker and enough data
    // for the download to take several steps.
    QByteArray data(4 << 20, '\0');
    // The bytes vary instead of staying zero so deflate cannot shrink them; the archive stays near
    // 4 MiB and its download takes several progress steps.
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char((i * 2654435761u) >> 24);
    const std::string payload = makeZip(env.Path(QStringLiteral("payload.zip")),
                                        {{"fakechild", readAll(shipped), 0755},
                                         {"application.json", QByteArray("{\"version\": 2}"), 0644},
                                         {"marker.txt", QByteArray("new"), 0644},
                                         {"data.bin", data, 0644}});

    UpdateServer server;
    // The body comes in slices with pauses, as over a slower line.
    server.Http->Get("/child.zip", [payload](const httplib::Request&, httplib::Response& response) {
        // The total length is announced, which lets the download report a percent rather than an
        // indeterminate value.
        response.set_content_provider(payload.size(), "application/zip",
                                      [payload](size_t offset, size_t length, httplib::DataSink& sink) {
                                          // Each call sends at most size / 8 + 1 bytes after a 60
                                          // ms pause; e.g. for 8000 bytes a slice is 1001, sent at
                                          // offsets 0, 1001, …, 7007, eight writes in all, giving
                                          // the window several distinct progress values.
                                          const size_t slice =
                                              std::min<size_t>(length, payload.size() / 8 + 1);
                                          std::this_thread::sleep_for(60ms);
                                          sink.write(payload.data() + offset, slice);
                                          return true;
                                      });
    });
    server.Start();
    // The manifest is built only after Start(), because the child's URL needs the port chosen
    // there.
    const std::string manifest = R"({"child": {"version": 2, "linux": ")" +
                                 server.Url(QStringLiteral("/child.zip")).toStdString() + R"("}})";
    server.ServeBytes("/version.json", manifest, 200, "application/json");

    // Before loading, the project is pointed at the loopback manifest and its public key is
    // cleared.
    RecordingView view(resources, [&](RecordingView& v) {
        v.Project().UpdateURL = server.Url(QStringLiteral("/version.json"));
        v.Project().UpdatePublicKey.reset();
    });
    // ReadyCount rises once the window reports its child ready; 30 s bounds the whole fetch,
    // download and install.
    ASSERT_TRUE(WaitFor([&] { return view.ReadyCount > 0; }, 30000));

    // Only values recorded in the UpdatingApplication state count, and negative values are
    // skipped, so only real percentages are checked for order.
    std::vector<double> progress;
    for (size_t i = 0; i < view.States.size(); ++i)
        if (view.States[i] == View::UpdatingApplication && view.Values[i] >= 0)
            progress.push_back(view.Values[i]);
    // Three values at least show a rise, not just a start and an end.
    ASSERT_GE(progress.size(), 3u) << "the download's progress was not shown while it ran";
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_LT(progress.front(), 100);
    EXPECT_EQ(progress.back(), 100);

    const QString installed = view.DataPath() + QStringLiteral("/application");
    EXPECT_EQ(readAll(installed + QStringLiteral("/marker.txt")), QByteArray("new"));
    EXPECT_EQ(readAll(installed + QStringLiteral("/application.json")), QByteArray("{\"version\": 2}"));
    // Exactly one process of the installed executable runs, so the new child was started once.
    EXPECT_EQ(ProcessesRunning(installed + QStringLiteral("/fakechild")).size(), 1);
    // One request served the host's step and the child's, also on the start that installs.
    EXPECT_EQ(server.Requests("/version.json"), 1);
    EXPECT_EQ(server.Requests("/child.zip"), 1);
    // Closing the window must also end the child it started.
    view.close();
    EXPECT_TRUE(WaitUntilNoneRunning(installed + QStringLiteral("/fakechild")));
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

// A host update through a real window: the desktop's opener (a recording stand-in first on PATH)
// decides. Opened, the window closes before any child is installed or started; not opened, or
// a manifest whose one entry is the child's zip, and the window loads its child as usual.
TEST(UpdateWindow, TheWindowClosesForAHostUpdateOnlyOnceTheDesktopOpenedIt) {
    struct Case {
        const char* what;
        bool topLevelZip;
        int openerExit;
        bool closes;
    };
    const Case cases[] = {
        {"opened", false, 0, true},
        {"the opener failed", false, 3, false},
        {"one entry for both, a zip", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempEnvironment env;
        TestApplication::Instance()->ShownErrors.clear();
        const QString resources = env.Path(QStringLiteral("resources"));
        InstallFakeChild(resources);
        const QString bin = env.Path(QStringLiteral("bin"));
        const QString opened = env.Path(QStringLiteral("opened.txt"));
        const QString opener = env.WriteFile(QStringLiteral("bin/xdg-open"),
                                             QStringLiteral("#!/bin/sh\necho \"$1\" >> '%1'\nexit %2\n")
                                                 .arg(opened)
                                                 .arg(c.openerExit)
                                                 .toUtf8());
        // Without the owner execute bit, the PATH lookup would not run the script.
        QFile::setPermissions(opener, QFile::permissions(opener) | QFile::ExeOwner);
        const QByteArray savedPath = qgetenv("PATH");
        // Putting bin first on PATH makes this xdg-open win over any system one; PATH is restored
        // at the end of each case.
        qputenv("PATH", bin.toLocal8Bit() + ':' + savedPath);

        UpdateServer server;
        // The host package is 32 KiB of 'h', compared byte for byte with what the opener received.
        server.ServeBytes("/host.deb", std::string(32 * 1024, 'h'));
        server.ServeFile("/child.zip", FixturePath(QStringLiteral("good.zip")));
        server.Start();
        const std::string deb = server.Url(QStringLiteral("/host.deb")).toStdString();
        const std::string zip = server.Url(QStringLiteral("/child.zip")).toStdString();
        // Version 99 is set in both manifests; only the parent form names a .deb, while the
        // top-level form points at the fixture zip.
        const Json manifest = c.topLevelZip ? Json{{"version", 99}, {"linux", zip}}
                                            : Json{{"parent", {{"version", 99}, {"linux", deb}}}};
        server.ServeBytes("/version.json", manifest.dump(), 200, "application/json");

        RecordingView view(resources, [&](RecordingView& v) {
            v.Project().UpdateURL = server.Url(QStringLiteral("/version.json"));
            v.Project().UpdatePublicKey.reset();
        });
        // The child is installed under the data home, in the folder named after the test project's
        // identifier.
        const QString installed = env.DataHome() + QStringLiteral("/com.example.viewtest/application");
        if (c.closes) {
            ASSERT_TRUE(WaitFor([&] { return view.ClosingCount > 0; }, 30000));
            EXPECT_EQ(view.ReadyCount, 0);
            EXPECT_FALSE(QFileInfo::exists(installed + QStringLiteral("/fakechild")));
            // The opener's argument is the path of the downloaded package; it must end in .deb and
            // hold exactly the served bytes.
            const QString handed = QString::fromUtf8(readAll(opened)).trimmed();
            EXPECT_TRUE(handed.endsWith(QStringLiteral(".deb"))) << handed.toStdString();
            EXPECT_EQ(readAll(handed), QByteArray(32 * 1024, 'h'));
        } else {
            ASSERT_TRUE(WaitFor([&] { return view.ReadyCount > 0; }, 30000));
            EXPECT_EQ(view.ClosingCount, 0);
            EXPECT_EQ(ProcessesRunning(installed + QStringLiteral("/fakechild")).size(), 1);
            // A zip is never handed to the desktop; the child takes it.
            EXPECT_EQ(QFileInfo::exists(opened), !c.topLevelZip);
            if (c.topLevelZip) {
                // The expected text, with its trailing newline, is the application.json stored in
                // good.zip.
                EXPECT_EQ(readAll(installed + QStringLiteral("/application.json")),
                          QByteArray("{\"version\": 2}\n"));
            }
            view.close();
        }
        // In every case no fakechild may remain running once the window is done.
        EXPECT_TRUE(WaitUntilNoneRunning(installed + QStringLiteral("/fakechild")));
        EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
        qputenv("PATH", savedPath);
    }
}

} // namespace
