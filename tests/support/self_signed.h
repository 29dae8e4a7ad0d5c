#pragma once
// A self-signed certificate and key made with the openssl tool, and an HTTPS server using them,
// for tests of what the host trusts.

#include <httplib.h>

#include <memory>

#include <QProcess>
#include <QSslCertificate>
#include <QString>

#include "support/temp_environment.h"

namespace TessavinBundle::Testing {

struct SelfSigned {
    SelfSigned(TempEnvironment& env, const QString& name) {
        // Path creates the tls folder, so openssl can write into it.
        CertificateFile = env.Path(QStringLiteral("tls/") + name + QStringLiteral(".pem"));
        KeyFile = env.Path(QStringLiteral("tls/") + name + QStringLiteral(".key"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                       QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                       QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"), KeyFile,
                       QStringLiteral("-out"), CertificateFile});
        // False when openssl cannot start, fails, or runs longer than 20 s.
        Made = openssl.waitForFinished(20000) && openssl.exitCode() == 0;
        if (Made)
            Certificate = QSslCertificate::fromPath(CertificateFile).value(0);
    }
    std::unique_ptr<httplib::Server> Server() const {
        // Reads the two files each time it is called, so it relies on Made.
        return std::make_unique<httplib::SSLServer>(CertificateFile.toLocal8Bit().constData(),
                                                    KeyFile.toLocal8Bit().constData());
    }
    QString CertificateFile, KeyFile;
    QSslCertificate Certificate;
    bool Made = false;
};

} // namespace TessavinBundle::Testing
