// A package command that fails in real apt and dpkg carries the reason and a
// short message in its result. Runs only inside tests/sandbox/sandbox-run.
#include "helpers/packagefault.h"
#include "helpers/sandboxrepo.h"
#include "helpers/testengine.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

// Initialising this constant calls installRepo before main, and so before any test runs. The comma
// operator turns the call into a value for the constant.
const bool registered = (PackageFault::installRepo(), true);

const QString Pool = QStringLiteral("/tmp/sysrenew-repos/full/pool/");

} // namespace

TEST(K6FailureReasonSandbox, AFailedUpgradeSaysWhy)
{
    for (const PackageFault &c : PackageFault::all()) {
        SCOPED_TRACE(c.what);
        // A fatal failure inside putInPlace would only leave that function; this macro ends the
        // test as well, so that no upgrade runs without its fault.
        ASSERT_NO_FATAL_FAILURE(c.putInPlace());
        TestEngine engine;
        QJsonObject result;
        const bool executed = engine.aptExecute(result, QString::fromLatin1(c.package), K6Common::ActionUpgrade);
        // Undone before the results are looked at, so the next round starts without this fault.
        EXPECT_TRUE(c.takeAway());
        EXPECT_FALSE(executed);
        EXPECT_EQ(result.value("reason").toString().toStdString(), c.reason) << result.value("errmsg").toString().toStdString();
        EXPECT_EQ(result.value("message").toString().toStdString(), c.message)
            << result.value("errmsg").toString().toStdString();
        EXPECT_FALSE(result.value("errmsg").toString().isEmpty());
        EXPECT_EQ(result.value("package"), c.package);
    }
    // No fault may leave the pool without this package once it has been taken away.
    EXPECT_TRUE(QFile::exists(Pool + QStringLiteral("tinya_1.1_all.deb")));
}

TEST(K6FailureReasonSandbox, ASuccessfulUpgradeHasNoReason)
{
    SandboxRepo::packagesAt("tinyb=1.0");
    TestEngine engine;
    QJsonObject result;
    EXPECT_TRUE(engine.aptExecute(result, "tinyb", K6Common::ActionUpgrade));
    // On success the keys are missing altogether, not present and empty.
    EXPECT_FALSE(result.contains("reason"));
    EXPECT_FALSE(result.contains("message"));
}

TEST(K6FailureReasonSandbox, ANameThatIsNoPackageNameSaysSo)
{
    TestEngine engine;
    QJsonObject result;
    // On apt's command line this would read as an option. It is refused with a message alone:
    // errmsg, filled when apt fails, stays out.
    EXPECT_FALSE(engine.aptExecute(result, "-oDir::Bin::dpkg=/bin/true", K6Common::ActionUpgrade));
    EXPECT_EQ(result.value("reason"), "unknown");
    EXPECT_EQ(result.value("message"), "not a package name: -oDir::Bin::dpkg=/bin/true");
    EXPECT_FALSE(result.contains("errmsg"));
}
