// A lock of dpkg or of apt's cache held by another process makes the package
// system busy, and the repair then leaves everything alone. The locks lie in a
// temporary directory: neither check runs apt or dpkg.
#include "helpers/testengine.h"

#include "helpers/rootedsettings.h"

#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Holds a lock from another process, as a running apt or dpkg does.
class PackageLockHolder
{
public:
    explicit PackageLockHolder(const QString &path)
    {
        const QByteArray file = QFile::encodeName(path);
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        m_child = ::fork();
        if (m_child == 0) {
            const int fd = ::open(file.constData(), O_RDWR | O_CREAT, 0640);
            struct flock lock{};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const bool locked = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0;
            [[maybe_unused]] const ssize_t told = ::write(ready[1], locked ? "y" : "n", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char answer = 'n';
        m_locked = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~PackageLockHolder()
    {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
    }
    bool locked() const { return m_locked; }

private:
    pid_t m_child = -1;
    bool m_locked = false;
};

} // namespace

TEST(K6Busy, HeldPackageLockLeavesThePackageSystemAlone)
{
    QTemporaryDir root;
    const K6Settings settings = settingsRootedAt(root);
    const QString stale = settings.archivesDir + QStringLiteral("/stale_1.0_all.deb");
    for (const QString &lock : {settings.dpkgFrontendLock, settings.dpkgLock, settings.archivesLock}) {
        SCOPED_TRACE(lock.toStdString());
        QFile deb(stale);
        ASSERT_TRUE(deb.open(QIODevice::WriteOnly));
        deb.close();
        TestEngine engine;
        engine.setSettings(settings);
        PackageLockHolder holder(lock);
        ASSERT_TRUE(holder.locked());
        EXPECT_TRUE(engine.isBusy());
        engine.updateProgress(30, 0);
        EXPECT_FALSE(engine.aptRepair());
        EXPECT_EQ(stepOf(engine), 30);
        EXPECT_TRUE(QFile::exists(stale));
        EXPECT_TRUE(QFile::exists(lock));
        EXPECT_TRUE(engine.m_clearLists);
    }
}
