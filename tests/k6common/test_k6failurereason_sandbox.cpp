// A package command that fails in real apt and dpkg carries the reason and a
// short message in its result. Runs only inside tests/sandbox/sandbox-run.
#include "helpers/sandboxrepo.h"
#include "helpers/testengine.h"

#include <QFile>

#include <gtest/gtest.h>

#include <string>

namespace {

// repo-server cuts a download short while this file names it; the server is
// started by the sandbox environment with this process's environment.
const QString CutControl = QStringLiteral("/tmp/sysrenew-repo-cut");
const bool registered = (qputenv("REPO_SERVER_CUT", CutControl.toLocal8Bit()), SandboxRepo::install(), true);

const QString Pool = QStringLiteral("/tmp/sysrenew-repos/full/pool/");

} // namespace

TEST(K6FailureReasonSandbox, AFailedUpgradeSaysWhy)
{
    const struct
    {
        const char *what;
        const char *installed; // the versions in place before the upgrade
        const char *fault;     // a shell command that puts the fault in place
        const char *repair;    // and one that takes it away
        const char *package;
        const char *code;
        const char *message;
    } cases[] = {
        {"the postinst fails", "failpost=1.0", "true", "dpkg -P --force-remove-reinstreq failpost", "failpost",
         "maintainer-script",
         "failpost's post-installation script failed with exit status 1\nfailpost: postinst fails on purpose"},
        {"a dependency no repository holds", "tinyc=1.0 depbreak=1.0", "true", "true", "depbreak", "dependency",
         "depbreak depends on tinyc (>= 2.0) but 1.0 is to be installed"},
        {"the server closes the connection halfway", "tinya=1.0",
         "echo tinya_1.1_all.deb $(($(stat -c %s /tmp/sysrenew-repos/full/pool/tinya_1.1_all.deb) / 2)) "
         ">/tmp/sysrenew-repo-cut",
         "rm /tmp/sysrenew-repo-cut", "tinya", "download", "Download of tinya_1.1_all.deb failed: Undetermined Error"},
        {"the server has lost the package", "tinya=1.0",
         "mv /tmp/sysrenew-repos/full/pool/tinya_1.1_all.deb /tmp/tinya.deb",
         "mv /tmp/tinya.deb /tmp/sysrenew-repos/full/pool/tinya_1.1_all.deb", "tinya", "download",
         "Download of tinya_1.1_all.deb failed: 404 File not found"},
        {"no space left in apt's download cache", "tinya=1.0",
         "mount -t tmpfs -o size=8k tmpfs /var/cache/apt/archives && mkdir /var/cache/apt/archives/partial"
         " && { dd if=/dev/zero of=/var/cache/apt/archives/filler bs=1k count=64 2>/dev/null; true; }",
         "umount /var/cache/apt/archives", "tinya", "disk-full",
         "No space left on device while downloading tinya_1.1_all.deb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SandboxRepo::packagesAt(QString::fromLatin1(c.installed));
        ASSERT_EQ(SandboxRepo::sh(QStringLiteral("apt-get clean && ") + QLatin1String(c.fault)), 0);
        TestEngine engine;
        QJsonObject result;
        const bool executed = engine.aptExecute(result, QString::fromLatin1(c.package), K6Common::ActionUpgrade);
        EXPECT_EQ(SandboxRepo::sh(QString::fromLatin1(c.repair)), 0);
        EXPECT_FALSE(executed);
        EXPECT_EQ(result.value("reason").toString().toStdString(), c.code) << result.value("errmsg").toString().toStdString();
        EXPECT_EQ(result.value("message").toString().toStdString(), c.message)
            << result.value("errmsg").toString().toStdString();
        EXPECT_FALSE(result.value("errmsg").toString().isEmpty());
        EXPECT_EQ(result.value("package"), c.package);
    }
    EXPECT_TRUE(QFile::exists(Pool + QStringLiteral("tinya_1.1_all.deb")));
}

TEST(K6FailureReasonSandbox, ASuccessfulUpgradeHasNoReason)
{
    SandboxRepo::packagesAt("tinyb=1.0");
    TestEngine engine;
    QJsonObject result;
    EXPECT_TRUE(engine.aptExecute(result, "tinyb", K6Common::ActionUpgrade));
    EXPECT_FALSE(result.contains("reason"));
    EXPECT_FALSE(result.contains("message"));
}

TEST(K6FailureReasonSandbox, ANameThatIsNoPackageNameSaysSo)
{
    TestEngine engine;
    QJsonObject result;
    EXPECT_FALSE(engine.aptExecute(result, "-oDir::Bin::dpkg=/bin/true", K6Common::ActionUpgrade));
    EXPECT_EQ(result.value("reason"), "unknown");
    EXPECT_EQ(result.value("message"), "not a package name: -oDir::Bin::dpkg=/bin/true");
    EXPECT_FALSE(result.contains("errmsg"));
}
