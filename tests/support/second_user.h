#pragma once
// Another local account for tests of what one user can do to another's host: made with useradd
// when the test runs as root, removed again at the end of the scope. Programs run as that user
// through setpriv, with no supplementary groups and none of root's capabilities.

#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <pwd.h>
#include <unistd.h>

namespace TessavinBundle::Testing {

class SecondUser {
public:
    SecondUser() {
        if (::geteuid() != 0) {
            mWhyNot = QStringLiteral("a second local user needs root to be made");
            return;
        }
        mName = QStringLiteral("tbother%1").arg(QRandomGenerator::system()->bounded(100000, 999999));
        QProcess add;
        add.start(QStringLiteral("useradd"),
                  {QStringLiteral("--system"), QStringLiteral("--no-create-home"), QStringLiteral("--shell"),
                   QStringLiteral("/usr/sbin/nologin"), mName});
        if (!add.waitForFinished(30000) || add.exitCode() != 0) {
            mWhyNot = QStringLiteral("useradd failed: ") + QString::fromLocal8Bit(add.readAllStandardError());
            mName.clear();
            return;
        }
        if (const passwd* entry = ::getpwnam(mName.toLocal8Bit().constData())) {
            mUid = entry->pw_uid;
            mGid = entry->pw_gid;
        }
    }
    ~SecondUser() {
        if (mName.isEmpty())
            return;
        QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-u"), mName});
        QProcess::execute(QStringLiteral("userdel"), {mName});
    }
    SecondUser(const SecondUser&) = delete;
    SecondUser& operator=(const SecondUser&) = delete;

    // Empty when the user exists; else why not (the test then skips with it).
    QString WhyNot() const { return mWhyNot; }
    uid_t Uid() const { return mUid; }

    // Starts program with arguments as this user.
    void Start(QProcess& process, const QString& program, const QStringList& arguments) const {
        process.start(QStringLiteral("setpriv"),
                      QStringList{QStringLiteral("--reuid=%1").arg(mUid),
                                  QStringLiteral("--regid=%1").arg(mGid), QStringLiteral("--clear-groups"),
                                  QStringLiteral("--inh-caps=-all"), program} +
                          arguments);
    }

private:
    QString mName;
    QString mWhyNot;
    uid_t mUid = 0;
    gid_t mGid = 0;
};

} // namespace TessavinBundle::Testing
