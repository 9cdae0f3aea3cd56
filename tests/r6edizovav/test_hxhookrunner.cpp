/*
 * Runs real shell scripts through HXHookRunner and judges it by the files the scripts leave and
 * the lines the runner prints. The fixture gives a test a temporary directory with a hooks.d
 * inside: hook() writes scripts there, runFor() hands one pass record to a fresh runner and
 * returns the captured standard output, and read() fetches what a script wrote. Because
 * passEnded() returns while hooks still run, results are looked at only after the runner has been
 * destroyed.
 */
#include "hxhookrunner.h"

#include "helpers/capturestdout.h"
#include "helpers/waitfor.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// GoogleTest builds a new fixture object for each test, so scripts and output files do not carry
// over from one test to the next.
class HookRunner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed assertion here keeps the test body from running, so no hook is written to an
        // unusable directory.
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir().mkdir(hooksDir()));
    }

    QString hooksDir() const { return root.filePath(QStringLiteral("hooks.d")); }
    QString outFile(const QString &name) const { return root.filePath(name); }

    // A POSIX sh hook; $OUT is the test's directory.
    void hook(const QString &name, const QString &body, mode_t mode = 0755)
    {
        // The assertions in this helper end only the helper when they fail; the calling test
        // carries on and reports the failure.
        const QString path = QDir(hooksDir()).filePath(name);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nOUT='" + QFile::encodeName(root.path()) + "'\n" + body.toUtf8() + "\n");
        file.close();
        // The mode is set after creation because the umask trims the mode of a new file but not
        // that of chmod, and several tests depend on the exact bits.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
    }

    QByteArray read(const QString &name) const
    {
        // A file that cannot be opened reads like an empty one, so tests that must tell the two
        // apart use QFile::exists().
        QFile file(outFile(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Runs the hooks for one record and waits for them.
    QByteArray runFor(const QJsonObject &record, int limitMs = 60000)
    {
        return captureStdout([&] {
            // The runner lives inside the captured block, so its destructor has waited for the
            // hooks before the capture ends and their trace is complete.
            HXHookRunner runner(hooksDir(), limitMs);
            runner.passEnded(record);
        });
    }

    QTemporaryDir root;
};

// The id 7 and the outcome "partial" come back in the environment of a hook as SYSRENEW_PASS_ID=7
// and SYSRENEW_PASS_OUTCOME=partial; the whole object comes back on its standard input.
const QJsonObject Record{
    {QStringLiteral("id"), 7},
    {QStringLiteral("trigger"), QStringLiteral("requested")},
    {QStringLiteral("outcome"), QStringLiteral("partial")},
    {QStringLiteral("upgraded"), 1},
    {QStringLiteral("failed"), 1},
    {QStringLiteral("packages"),
     QJsonArray{QJsonObject{{QStringLiteral("package"), QStringLiteral("tinyb")},
                            {QStringLiteral("outcome"), QStringLiteral("failed")},
                            {QStringLiteral("reason"), QStringLiteral("maintainer-script")}}}},
};

} // namespace

TEST_F(HookRunner, RunsRunPartsNamesInByteOrder)
{
    // The names are created out of order, so creation order cannot pass for sorting. Digits come
    // before capitals and capitals before small letters in byte order, which puts Z9 ahead of b_c;
    // the dot, the tilde and the leading dot rule the other three out.
    for (const char *name : {"20-b", "10-a", "b_c", "Z9", "a.sh", "c~", ".hidden"})
        hook(QLatin1String(name), QStringLiteral("echo %1 >> \"$OUT/ran\"").arg(QLatin1String(name)));
    // The name is acceptable, so only the absent execute bits can keep this one from running.
    hook(QStringLiteral("30-plain"), QStringLiteral("echo 30-plain >> \"$OUT/ran\""), 0644);
    const QByteArray trace = runFor(Record);
    EXPECT_EQ(read(QStringLiteral("ran")), "10-a\n20-b\nZ9\nb_c\n");
    EXPECT_TRUE(trace.contains("a.sh")) << trace.constData();
    EXPECT_TRUE(trace.contains("30-plain: is not executable")) << trace.constData();
}

TEST_F(HookRunner, AHookGetsTheRecordAndACleanEnvironment)
{
    hook(QStringLiteral("50-see"), QStringLiteral("cat > \"$OUT/stdin\"; env > \"$OUT/env\""));
    // Set in the test's own process, where a child would normally inherit it, and removed
    // afterwards so that later tests do not see it.
    qputenv("SYSRENEW_TEST_SECRET", "from the service");
    runFor(Record);
    qunsetenv("SYSRENEW_TEST_SECRET");
    // Comparing parsed objects leaves key order and spacing of the JSON open.
    EXPECT_EQ(QJsonDocument::fromJson(read(QStringLiteral("stdin"))).object(), Record);
    const QList<QByteArray> environment = read(QStringLiteral("env")).split('\n');
    EXPECT_TRUE(environment.contains("SYSRENEW_PASS_ID=7"));
    EXPECT_TRUE(environment.contains("SYSRENEW_PASS_OUTCOME=partial"));
    EXPECT_TRUE(environment.contains("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
    for (const QByteArray &line : environment)
        EXPECT_FALSE(line.startsWith("SYSRENEW_TEST_SECRET")) << line.constData();
}

TEST_F(HookRunner, AHangingHookIsKilledWithWhatItStartedAndTheNextRuns)
{
    // The shell starts a background child, notes its process id and waits. Killing the shell alone
    // would leave the sleep running, which the check at the end would notice.
    hook(QStringLiteral("10-hang"), QStringLiteral("sleep 300 &\necho $! > \"$OUT/child\"\nwait"));
    hook(QStringLiteral("20-fail"), QStringLiteral("echo broken >&2; exit 3"));
    hook(QStringLiteral("30-after"), QStringLiteral("touch \"$OUT/after\""));
    QElapsedTimer timer;
    timer.start();
    const QByteArray trace = runFor(Record, 1000);
    // The limit is 1 second and the sleep 300, so 8 seconds leaves room for a slow machine and
    // still proves that the hook was cut short.
    EXPECT_LT(timer.elapsed(), 8000);
    EXPECT_TRUE(QFile::exists(outFile(QStringLiteral("after"))));
    EXPECT_TRUE(trace.contains("hook killed after its time limit")) << trace.constData();
    EXPECT_TRUE(trace.contains("exit status 3: broken")) << trace.constData();
    const QByteArray child = read(QStringLiteral("child")).trimmed();
    ASSERT_FALSE(child.isEmpty());
    // Gone, or at most a zombie waiting for init to reap it.
    EXPECT_TRUE(waitFor(
        [&child] {
            // In this file the state letter follows the command name in parentheses, hence the
            // search for ") Z "; a file that does not open means the process is gone.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(child)));
            return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
        },
        5));
}

// A pass's hooks end before the next pass's begin, whatever their speed.
TEST_F(HookRunner, HooksOfConsecutivePassesRunInTurn)
{
    // The pause between the two lines would let an overlapping pass write its "start 2" before
    // "end 1".
    hook(QStringLiteral("10-slow"),
         QStringLiteral("echo start $SYSRENEW_PASS_ID >> \"$OUT/log\"; sleep 0.3; echo end $SYSRENEW_PASS_ID >> \"$OUT/log\""));
    captureStdout([this] {
        HXHookRunner runner(hooksDir());
        for (int id = 1; id <= 3; ++id) {
            QJsonObject record = Record;
            record.insert(QStringLiteral("id"), id);
            runner.passEnded(record);
        }
    });
    EXPECT_EQ(read(QStringLiteral("log")), "start 1\nend 1\nstart 2\nend 2\nstart 3\nend 3\n");
}

TEST_F(HookRunner, PassEndedReturnsWhileAHookRuns)
{
    hook(QStringLiteral("10-slow"), QStringLiteral("sleep 2"));
    captureStdout([this] {
        HXHookRunner runner(hooksDir());
        QElapsedTimer timer;
        timer.start();
        runner.passEnded(Record);
        runner.passEnded(Record);
        // Waiting for the hooks would take about 4 seconds for the two passes. The time is checked
        // inside the block, before the runner's destructor waits for them.
        EXPECT_LT(timer.elapsed(), 500);
    });
}

// A root service must not run what another user can change.
TEST_F(HookRunner, NothingRunsFromADirectoryOthersMayWrite)
{
    // The hook itself has mode 0755, so the directory's mode is the only reason to refuse it.
    hook(QStringLiteral("10-a"), QStringLiteral("touch \"$OUT/ran\""));
    ASSERT_EQ(::chmod(QFile::encodeName(hooksDir()).constData(), 0777), 0);
    const QByteArray trace = runFor(Record);
    EXPECT_FALSE(QFile::exists(outFile(QStringLiteral("ran"))));
    EXPECT_TRUE(trace.contains("writable by group or others")) << trace.constData();
}

TEST_F(HookRunner, AHookOthersMayWriteIsSkipped)
{
    hook(QStringLiteral("10-open"), QStringLiteral("touch \"$OUT/open\""), 0777);
    hook(QStringLiteral("20-closed"), QStringLiteral("touch \"$OUT/closed\""));
    const QByteArray trace = runFor(Record);
    EXPECT_FALSE(QFile::exists(outFile(QStringLiteral("open"))));
    EXPECT_TRUE(QFile::exists(outFile(QStringLiteral("closed"))));
    EXPECT_TRUE(trace.contains("10-open: is writable by group or others")) << trace.constData();
}

TEST_F(HookRunner, ALinkCountsAsWhatItLeadsTo)
{
    // The script is 0755 and hooks.d keeps its own mode; only the directory that holds the link's
    // target is open to others.
    const QString elsewhere = outFile(QStringLiteral("scripts"));
    ASSERT_TRUE(QDir().mkdir(elsewhere));
    ASSERT_EQ(::chmod(QFile::encodeName(elsewhere).constData(), 0777), 0);
    QFile script(elsewhere + QStringLiteral("/hook"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\ntouch '" + QFile::encodeName(outFile(QStringLiteral("ran"))) + "'\n");
    script.close();
    ASSERT_EQ(::chmod(QFile::encodeName(script.fileName()).constData(), 0755), 0);
    ASSERT_TRUE(QFile::link(script.fileName(), QDir(hooksDir()).filePath(QStringLiteral("10-link"))));
    const QByteArray trace = runFor(Record);
    EXPECT_FALSE(QFile::exists(outFile(QStringLiteral("ran"))));
    EXPECT_TRUE(trace.contains("10-link")) << trace.constData();

    // Nothing but that directory's mode changes, so the same link running now shows what stopped
    // it before.
    ASSERT_EQ(::chmod(QFile::encodeName(elsewhere).constData(), 0755), 0);
    runFor(Record);
    EXPECT_TRUE(QFile::exists(outFile(QStringLiteral("ran"))));
}

TEST_F(HookRunner, AMissingDirectoryRunsNothing)
{
    // A system without hooks is a normal case: the directory is not created and the trace says
    // nothing about hooks.
    ASSERT_TRUE(QDir(hooksDir()).removeRecursively());
    const QByteArray trace = runFor(Record);
    EXPECT_FALSE(QFile::exists(hooksDir()));
    EXPECT_FALSE(trace.contains("hook")) << trace.constData();
}
