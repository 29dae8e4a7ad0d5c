#pragma once
// The scene of the hostile-path tests: the user who runs the host (the victim, the process's own
// user) keeps files and folders in a home; a second local user (made with useradd, root only)
// plants links in a sticky folder that everyone may write, as /tmp is. The kernel's own rule for
// such links (fs.protected_symlinks) is switched off while a scene lives, and put back after,
// so that only the host's rule stands between the link and the victim's files whatever the
// machine's setting is.

#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

#include "files_test_support.h"
#include "support/second_user.h"
#include "support/temp_environment.h"

namespace TessavinBundle::Testing {

// Sets fs.protected_symlinks to 0 for a scope (root only), and back to what it was.
class KernelLinkRuleOff {
public:
    KernelLinkRuleOff() {
        QFile setting(Path);
        if (::geteuid() != 0 || !setting.open(QIODevice::ReadOnly))
            return;
        mOld = setting.readAll().trimmed();
        setting.close();
        mChanged = mOld != "0" && write("0");
    }
    ~KernelLinkRuleOff() {
        if (mChanged)
            write(mOld);
    }
    KernelLinkRuleOff(const KernelLinkRuleOff&) = delete;
    KernelLinkRuleOff& operator=(const KernelLinkRuleOff&) = delete;

private:
    static constexpr const char* Path = "/proc/sys/fs/protected_symlinks";
    static bool write(const QByteArray& value) {
        QFile setting(Path);
        return setting.open(QIODevice::WriteOnly) && setting.write(value + '\n') > 0;
    }
    QByteArray mOld;
    bool mChanged = false;
};

class HostileScene {
public:
    HostileScene() {
        if (!mOther.WhyNot().isEmpty())
            return;
        SetMode(mEnv.Root(), 0755);
        // The victim's own: a folder programs start from and a private file.
        Autostart = mEnv.Path(QStringLiteral("home/.config/autostart/")).chopped(1);
        Secret = mEnv.WriteFile(QStringLiteral("home/secret.txt"), "the victim's secret");
        SetMode(Secret, 0600);
        // Where everyone may make names, only the maker may remove them.
        Shared = mEnv.Path(QStringLiteral("tmp/")).chopped(1);
        SetMode(Shared, 01777);
    }

    // Why the scene cannot be had here; empty when it stands.
    QString WhyNot() const { return mOther.WhyNot(); }
    const SecondUser& Other() const { return mOther; }
    const TempEnvironment& Env() const { return mEnv; }

    // A link at path to target, made by the other user.
    void Plant(const QString& path, const QString& target) const {
        const QByteArray link = QFile::encodeName(path);
        if (::symlink(QFile::encodeName(target).constData(), link.constData()) != 0 ||
            ::lchown(link.constData(), mOther.Uid(), mOther.Uid()) != 0)
            throw std::runtime_error("cannot plant " + path.toStdString() + ": " + std::strerror(errno));
    }
    // A folder or file that the other user made (and so may remove or rename).
    void GiveToOther(const QString& path) const {
        if (::lchown(QFile::encodeName(path).constData(), mOther.Uid(), mOther.Uid()) != 0)
            throw std::runtime_error("cannot give away " + path.toStdString());
    }
    // What the victim's folder holds, hidden files included.
    QStringList AutostartEntries() const {
        return QDir(Autostart).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot);
    }

    QString Autostart;
    QString Secret;
    QString Shared;

private:
    KernelLinkRuleOff mKernelRuleOff;
    TempEnvironment mEnv;
    SecondUser mOther;
};

} // namespace TessavinBundle::Testing
