#pragma once
// Page services without a web engine: a recording window, a child channel whose answers arrive
// at a real loopback server, and a page that has introduced itself as session "s1".

#include <atomic>

#include <QDateTime>
#include <QJsonArray>
#include <gtest/gtest.h>

#include "bridge/child_channel.h"
#include "bridge/page_services.h"
#include "recording_window.h"
#include "support/recording_server.h"
#include "support/temp_environment.h"
#include "totp/auth_token.h"
#include "totp/totp.h"

namespace TessavinBundle::Testing {

class PageServicesFixture : public ::testing::Test {
protected:
    explicit PageServicesFixture(const QString& secret)
        : totp(secret), channel(QStringLiteral("test-agent"), [] { return std::string("{}"); }),
          services(window, channel, [this](quint64 code) { return totp.Verify(code); }) {
        channel.SetSite(QStringLiteral("http://127.0.0.1:%1").arg(server.Port), QSslCertificate(), false, [this] {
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
    ChildChannel channel;
    PageServices services;
};

} // namespace TessavinBundle::Testing
