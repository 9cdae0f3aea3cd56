/*
 * Checks when a path counts as fit for root to write to. Each row of the large table lays out
 * directories and links with chosen modes and owners, then compares the reason given by
 * directoryProblem() with the expected one; an empty reason means allowed. The remaining tests
 * cover the file's own name and mayWrite(), which also reports a refusal on standard error and in
 * the trace. Giving files to another user takes root, so without it the tests are skipped.
 */
#include "yb2core/yb2safepath.h"

#include "helpers/capturestdout.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// No account on a test machine has this uid; it stands for any other user.
constexpr uid_t Stranger = 54321;

// Public: the layouts of the table below are built from lambdas.
class YB2SafePathTest : public testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Skipping in SetUp also keeps the test body from running, so the chown calls in the
        // helpers are not reached without root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give files to another user";
    }

    QString path(const QString &name) const { return dir.filePath(name); }

    void makeDir(const QString &name, mode_t mode, uid_t owner = 0) const
    {
        ASSERT_TRUE(QDir().mkpath(path(name)));
        // The mode is set separately because the umask cuts down what mkpath creates: under umask
        // 022 a new directory would get 0755 where a row wants 0777.
        ASSERT_EQ(::chmod(QFile::encodeName(path(name)).constData(), mode), 0);
        ASSERT_EQ(::chown(QFile::encodeName(path(name)).constData(), owner, 0), 0);
    }

    // The target is stored as given and not put below the test directory. A relative one is
    // resolved from the link's own place: "../real" in sticky/link leads to real beside sticky.
    void makeLink(const QString &target, const QString &name, uid_t owner = 0) const
    {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path(name)).constData()), 0);
        // lchown changes the owner of the link itself; chown would follow it and change the
        // target.
        ASSERT_EQ(::lchown(QFile::encodeName(path(name)).constData(), owner, 0), 0);
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(YB2SafePathTest, DirectoryRulesForTheOwnDirectoryAncestorsAndLinks)
{
    const struct {
        const char *label;
        std::function<void(YB2SafePathTest &)> layout;
        const char *checked;
        const char *problem; // a piece of the reason; empty: allowed
    } cases[] = {
        {"root's 0755 below root's sticky 1777", [](auto &t) {
             // The sticky bit lets an ancestor be open to all: others may add names there but
             // cannot rename or remove root's directory. As the directory written to, the same
             // mode is refused.
             t.makeDir("sticky", 01777);
             t.makeDir("sticky/own", 0755);
         }, "sticky/own", ""},
        {"own directory writable by others", [](auto &t) { t.makeDir("open", 0777); }, "open",
         "/open is writable by group or others"},
        {"own directory writable by its group", [](auto &t) { t.makeDir("group", 0775); }, "group",
         "/group is writable by group or others"},
        {"own directory sticky: others may put the name there first", [](auto &t) { t.makeDir("tmp", 01777); }, "tmp",
         "/tmp is writable by group or others"},
        {"own directory of another user", [](auto &t) { t.makeDir("theirs", 0700, Stranger); }, "theirs",
         "/theirs belongs to uid 54321"},
        {"ancestor of another user", [](auto &t) {
             // Mode 0755 does not help here, since the owner of the ancestor can rename what lies
             // in it, even a directory of root's with mode 0700.
             t.makeDir("theirs", 0755, Stranger);
             t.makeDir("theirs/own", 0700);
         }, "theirs/own", "/theirs belongs to uid 54321"},
        {"ancestor writable by others without the sticky bit", [](auto &t) {
             // Without the sticky bit, anyone could move "own" away and put another directory in
             // its place, however strict its own mode is.
             t.makeDir("open", 0777);
             t.makeDir("open/own", 0700);
         }, "open/own", "/open is writable by group or others"},
        {"missing directory", [](auto &) {}, "missing", "/missing: No such file or directory"},
        {"a file where a directory is expected", [](auto &t) {
             QFile file(t.path("plain"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         }, "plain/own", "/plain is not a directory"},
        {"root's link to a safe directory", [](auto &t) {
             t.makeDir("real", 0755);
             t.makeLink("real", "link");
         }, "link", ""},
        {"root's link to an unsafe directory", [](auto &t) {
             // The reason names the directory the link leads to, not the link.
             t.makeDir("open", 0777);
             t.makeLink("open", "link");
         }, "link", "/open is writable by group or others"},
        {"absolute link to a directory of another user", [](auto &t) {
             t.makeDir("theirs", 0700, Stranger);
             t.makeLink(t.path("theirs"), "link");
         }, "link/", "/theirs belongs to uid 54321"},
        {"another user's link in a sticky directory", [](auto &t) {
             // The target alone would pass. The link is refused for its owner, because in a
             // directory open to all another user may have put it there.
             t.makeDir("sticky", 01777);
             t.makeDir("real", 0755);
             t.makeLink("../real", "sticky/link", Stranger);
         }, "sticky/link", "/sticky/link is a symbolic link of uid 54321"},
        {"root's link in a sticky directory", [](auto &t) {
             t.makeDir("sticky", 01777);
             t.makeDir("real", 0755);
             t.makeLink("../real", "sticky/link");
         }, "sticky/link", ""},
        {"another user's link in a directory only root may write", [](auto &t) {
             // The same foreign link is accepted here: only root can add or replace names in this
             // directory, so the owner of the link does not matter.
             t.makeDir("real", 0755);
             t.makeLink("real", "link", Stranger);
         }, "link", ""},
        // Steps back from where the link led, not from the link's own name.
        {"dot-dot after a link", [](auto &t) {
             // Shortening the text of the path would turn safe/link/.. into safe, which passes.
             // Following the link first leads to open/inner, and one step up is open, which is
             // refused.
             t.makeDir("open", 0777);
             t.makeDir("open/inner", 0755);
             t.makeDir("safe", 0755);
             t.makeLink("../open/inner", "safe/link");
         }, "safe/link/..", "/open is writable by group or others"},
        {"a loop of links", [](auto &t) {
             // The walk must end with a reason instead of going round between the two links.
             t.makeLink("b", "a");
             t.makeLink("a", "b");
         }, "a", "too many symbolic links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The rows reuse names such as "open", "real" and "link" with other modes and owners, so
        // each starts from an empty directory.
        QDir(dir.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(dir.path()));
        c.layout(*this);
        const QString problem = YB2SafePath::directoryProblem(path(c.checked));
        if (*c.problem == '\0') {
            EXPECT_EQ(problem, QString());
        } else {
            // The full reason starts with the path of the temporary directory, which differs from
            // run to run, so just a piece of it is compared.
            EXPECT_TRUE(problem.contains(QString::fromUtf8(c.problem))) << problem.toStdString();
        }
    }
}

TEST_F(YB2SafePathTest, TheFileItselfMustNotBeALink)
{
    QFile real(path("real"));
    ASSERT_TRUE(real.open(QIODevice::WriteOnly));
    makeLink("real", "name");
    EXPECT_EQ(YB2SafePath::fileProblem(path("real")), QString());
    // A file that does not exist yet is no problem, as writing may create it.
    EXPECT_EQ(YB2SafePath::fileProblem(path("absent")), QString());
    EXPECT_EQ(YB2SafePath::fileProblem(path("name")), path("name") + " is a symbolic link");
    // A dangling link is no better.
    makeLink("nowhere", "dangling");
    EXPECT_EQ(YB2SafePath::fileProblem(path("dangling")), path("dangling") + " is a symbolic link");
}

TEST_F(YB2SafePathTest, ARefusalIsOneLineOnStandardErrorAndOneInTheTrace)
{
    makeDir("open", 0777);
    // Starts as the opposite of the expected answer, so a call that did not set it would fail the
    // test.
    bool allowed = true;
    QString problem;
    QByteArray traced;
    const QByteArray told = captureStderr([&] {
        traced = captureStdout([&] { allowed = YB2SafePath::mayWrite(path("open/file"), &problem); });
    });
    EXPECT_FALSE(allowed);
    EXPECT_EQ(problem, path("open") + " is writable by group or others");
    const QByteArray line = "not writing " + QFile::encodeName(path("open/file")) + ": " + problem.toLocal8Bit();
    EXPECT_EQ(told, "sysrenew: " + line + "\n");
    EXPECT_TRUE(traced.startsWith(">>-->")) << traced.toStdString();
    EXPECT_TRUE(traced.endsWith("refused = " + line + "\n")) << traced.toStdString();
    EXPECT_EQ(traced.count('\n'), 1);

    // On success the caller's text is left alone and not cleared, so the return value has to be
    // checked, not the text.
    QString untouched = QStringLiteral("kept");
    EXPECT_TRUE(captureStderr([&] { allowed = YB2SafePath::mayWrite(path("file"), &untouched); }).isEmpty());
    EXPECT_TRUE(allowed);
    EXPECT_EQ(untouched, "kept");
}
