#pragma once
// Page services without a web engine: the table as the host wires it, a recording window with its
// desktop services, a child channel whose answers arrive at a real loopback server, and a page
// that has introduced itself as session "s1".

#include <atomic>

#include <QDateTime>
#include <QJsonArray>
#include <gtest/gtest.h>

#include "bridge/child_channel.h"
#include "bridge/page_services.h"
#include "bundle/media_permissions.h"
#include "bundle/page_methods.h"
#include "desktop/desktop_services.h"
#include "files/file_services.h"
#include "recording_window.h"
#include "support/recording_server.h"
#include "support/temp_environment.h"
#include "totp/auth_token.h"
#include "totp/totp.h"

namespace TessavinBundle::Testing {

class PageServicesFixture : public ::testing::Test {
protected:
    explicit PageServicesFixture(const QString& secret)
        : totp(secret), desktop(*new DesktopServices(window.Widget)),
          channel(QStringLiteral("test-agent"), [] { return std::string("{}"); }),
          services(
              window, channel, [this](quint64 code) { return totp.Verify(code); },
              [this](MethodTable& table) { AddPageMethods(table, window, files, desktop, devices); }) {
        channel.SetSite(QStringLiteral("http://127.0.0.1:%1").arg(server.Port), QSslCertificate(), false,
                        [this] {
                            ++TokensMade;
                            return token();
                        });
        services.Handle(QStringLiteral("internal_sessionId"), QJsonArray{QStringLiteral("s1")}, nullptr);
    }

    QString token() const { return EncodeAuthToken(totp.Generate(QDateTime::currentDateTimeUtc())); }

    // How many Bundle-Auth tokens the channel has made.
    std::atomic<int> TokensMade{0};
    TempEnvironment env;
    RecordingServer server;
    TOTP totp;
    RecordingWindow window;
    FileServices files;
    // A child object of the window's widget, as a bundle window's is; no login item, no page.
    DesktopServices& desktop;
    // The user's answers about the page's devices, kept in no store.
    MediaAnswers devices;
    ChildChannel channel;
    PageServices services;
};

} // namespace TessavinBundle::Testing
