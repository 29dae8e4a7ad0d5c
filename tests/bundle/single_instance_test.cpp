// The single-instance guard against other local users: its lock and socket live only in folders
// private to the user, and a lock or socket of someone else never means "already running".
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHostInfo>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bundle/single_instance.h"
#include "platform/folders.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

constexpr auto BundleId = "com.example.instancetest";
// "nobody" on Debian: the other local user.
constexpr uid_t OtherUser = 65534;

// The name the lock and the socket get in whatever folder holds them.
QString instanceName() {
    const QByteArray key =
        (QLatin1String(BundleId) + QLatin1Char('\n') + Platform::ApplicationDataFolder()).toUtf8();
    return QStringLiteral("tessavinbundle-") +
           QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24));
}

// A lock as another process of another user holds it: a live process (init) on this machine.
void plantLock(const QString& path) {
    QFile lock(path);
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.write("1\nother\n" + QHostInfo::localHostName().toUtf8() + "\n");
    lock.close();
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), OtherUser, OtherUser), 0);
}

class SingleInstanceTest : public ::testing::Test {
protected:
    // A folder below the test's root with the given mode.
    QString folder(const QString& relative, mode_t mode) {
        const QString path = env.Path(relative);
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    }
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give files to another user";
        savedTmp = qgetenv("TMPDIR");
        tmp = folder(QStringLiteral("shared-tmp"), 01777);
        qputenv("TMPDIR", tmp.toUtf8());
    }
    void TearDown() override {
        if (savedTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTmp);
    }
    // No runtime folder of one's own (su, ssh -X, cron), and the fallback that Qt would use,
    // "runtime-<user>" in the temporary folder, made first by another user.
    void runtimeOfAnotherUser() {
        qunsetenv("XDG_RUNTIME_DIR");
        const QString runtime = folder(QStringLiteral("shared-tmp/runtime-") +
                                           QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name),
                                       0700);
        ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), OtherUser, OtherUser), 0);
    }

    TempEnvironment env;
    QByteArray savedTmp;
    QString tmp;
};

TEST_F(SingleInstanceTest, ALockPlantedInTheSharedTemporaryFolderDoesNotStopTheStart) {
    runtimeOfAnotherUser();
    plantLock(tmp + QLatin1Char('/') + instanceName() + QStringLiteral(".lock"));
    SingleInstance instance(QString::fromLatin1(BundleId));
    EXPECT_TRUE(instance.IsRunningInstance());
    // The guard moved into a folder of the user's own, closed to everyone else, and later
    // starts can reach it there.
    const QString own = env.DataHome() + QStringLiteral("/.tessavinbundle");
    EXPECT_EQ(QDir(own).entryList(QDir::Files | QDir::System).size(), 2)
        << QDir(own).entryList(QDir::AllEntries | QDir::System).join(' ').toStdString();
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(own).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, APrivateRuntimeFolderHoldsTheGuard) {
    const QString runtime = folder(QStringLiteral("runtime-mine"), 0700);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    SingleInstance instance(QString::fromLatin1(BundleId));
    EXPECT_TRUE(instance.IsRunningInstance());
    EXPECT_TRUE(QFile::exists(runtime + QLatin1Char('/') + instanceName() + QStringLiteral(".lock")));
}

TEST_F(SingleInstanceTest, ALockOrSocketOfAnotherUserMeansStartingUnguardedNeverAlreadyRunning) {
    for (const char* suffix : {".lock", ".socket"}) {
        SCOPED_TRACE(suffix);
        const QString runtime = folder(QStringLiteral("runtime-%1").arg(QLatin1String(suffix + 1)), 0700);
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
        plantLock(runtime + QLatin1Char('/') + instanceName() + QLatin1String(suffix));
        SingleInstance instance(QString::fromLatin1(BundleId));
        EXPECT_TRUE(instance.IsRunningInstance());
    }
}

} // namespace
