/*
 * Checks the text that HXMetricsFile::render() makes from a Snapshot, and how write() puts that
 * text on disk. The rendering tests compare whole lines and also pass most of their texts to
 * promtool, which must therefore be installed where the tests run. The writing tests use temporary
 * directories and look at the file's content and mode, at what else is left behind and at the
 * trace. Snapshots are either default ones, standing for a service that has not run a pass, or
 * come from afterPasses().
 */
#include "hxmetricsfile.h"

#include "helpers/capturestdout.h"
#include "yb2core/yb2process.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

// Prometheus' own checker, as the exporter's users would run it.
YB2Process::Result promtool(const QByteArray &text)
{
    // The text goes in on standard input. Merging the channels puts complaints from either one
    // into the output that a failed check prints.
    YB2Process::Options options;
    options.input = text;
    options.mergeChannels = true;
    return YB2Process::run(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")}, options);
}

// Only some outcomes are listed and the blocked packages are not set, so a test can also see what
// is rendered for figures nobody supplied.
HXMetricsFile::Snapshot afterPasses()
{
    HXMetricsFile::Snapshot snapshot;
    snapshot.pending = 3;
    snapshot.busy = true;
    snapshot.rebootRequired = true;
    snapshot.systemVersion = QStringLiteral("2.4.1");
    snapshot.lastPassEnd = 1797397951;
    snapshot.lastPassOutcome = QStringLiteral("partial");
    snapshot.passes = {{QStringLiteral("partial"), 2}, {QStringLiteral("succeeded"), 5}};
    snapshot.commands = {{QStringLiteral("succeeded"), 11}, {QStringLiteral("failed"), 2}};
    return snapshot;
}

// Compares whole lines, so "sysrenew_busy 1" is not found in "sysrenew_busy 10" or inside a
// comment line.
bool hasLine(const QByteArray &text, const char *line)
{
    return text.split('\n').contains(QByteArray(line));
}

} // namespace

TEST(HXMetricsFile, RendersEveryFigureInTheTextFormat)
{
    const QByteArray text = HXMetricsFile::render(afterPasses());
    const YB2Process::Result checked = promtool(text);
    EXPECT_TRUE(checked.succeeded()) << checked.output.constData() << "\n" << text.constData();
    // The snapshot names no failed or rolled back passes, yet both are expected with 0, so these
    // series exist before their first event. The last pass was "partial", which gives success 0.
    for (const char *line : {"sysrenew_upgrades_pending 3", "sysrenew_busy 1", "sysrenew_reboot_required 1",
                             "sysrenew_last_pass_end_timestamp_seconds 1797397951", "sysrenew_last_pass_success 0",
                             "sysrenew_passes_total{outcome=\"partial\"} 2",
                             "sysrenew_passes_total{outcome=\"succeeded\"} 5",
                             "sysrenew_passes_total{outcome=\"failed\"} 0",
                             "sysrenew_passes_total{outcome=\"rolledback\"} 0",
                             "sysrenew_package_commands_total{outcome=\"succeeded\"} 11",
                             "sysrenew_package_commands_total{outcome=\"failed\"} 2", "sysrenew_blocked_packages 0",
                             "sysrenew_system_version_info{version=\"2.4.1\"} 1",
                             "# TYPE sysrenew_passes_total counter", "# TYPE sysrenew_busy gauge"})
        EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text.constData();
    // A metric with several samples, such as sysrenew_passes_total, still gets a single HELP line.
    // The space after the name keeps a longer name with the same beginning from being counted.
    for (const char *name : {"sysrenew_upgrades_pending", "sysrenew_busy", "sysrenew_reboot_required",
                             "sysrenew_last_pass_end_timestamp_seconds", "sysrenew_last_pass_success",
                             "sysrenew_passes_total", "sysrenew_package_commands_total", "sysrenew_blocked_packages",
                             "sysrenew_system_version_info"})
        EXPECT_EQ(text.count(QByteArray("# HELP ") + name + ' '), 1) << name;
}

TEST(HXMetricsFile, ANothingPassCountsAsSuccess)
{
    // Only the last outcome changes between the three renderings, so it alone decides the figure:
    // "nothing" and "succeeded" give 1, "stopped" gives 0.
    HXMetricsFile::Snapshot snapshot = afterPasses();
    snapshot.lastPassOutcome = QStringLiteral("nothing");
    EXPECT_TRUE(hasLine(HXMetricsFile::render(snapshot), "sysrenew_last_pass_success 1"));
    snapshot.lastPassOutcome = QStringLiteral("succeeded");
    EXPECT_TRUE(hasLine(HXMetricsFile::render(snapshot), "sysrenew_last_pass_success 1"));
    snapshot.lastPassOutcome = QStringLiteral("stopped");
    EXPECT_TRUE(hasLine(HXMetricsFile::render(snapshot), "sysrenew_last_pass_success 0"));
}

// Before the first pass there is no last pass to report, and an alert on
// "success 0" must not fire for a fresh appliance.
TEST(HXMetricsFile, WithoutAPassTheLastPassHasNoSample)
{
    const QByteArray text = HXMetricsFile::render(HXMetricsFile::Snapshot());
    const YB2Process::Result checked = promtool(text);
    EXPECT_TRUE(checked.succeeded()) << checked.output.constData() << "\n" << text.constData();
    // The leading newline limits the search to sample lines; in HELP and TYPE lines the name
    // follows a space, so those may be present.
    EXPECT_FALSE(text.contains("\nsysrenew_last_pass_success "));
    EXPECT_FALSE(text.contains("\nsysrenew_last_pass_end_timestamp_seconds "));
    EXPECT_FALSE(text.contains("\nsysrenew_system_version_info{"));
    // Counters and the busy gauge, in contrast, are there from the start with 0.
    EXPECT_TRUE(hasLine(text, "sysrenew_passes_total{outcome=\"succeeded\"} 0"));
    EXPECT_TRUE(hasLine(text, "sysrenew_busy 0"));
}

TEST(HXMetricsFile, EscapesTheVersionLabel)
{
    HXMetricsFile::Snapshot snapshot = afterPasses();
    // Holds the three characters that need escaping in a label value: a double quote, a backslash
    // and a newline.
    snapshot.systemVersion = QStringLiteral("1.0\"x\\y\nz");
    const QByteArray text = HXMetricsFile::render(snapshot);
    const YB2Process::Result checked = promtool(text);
    EXPECT_TRUE(checked.succeeded()) << checked.output.constData() << "\n" << text.constData();
    // Quote and backslash each gain a backslash, and the newline becomes a backslash and an n.
    // Left raw, the newline would break the sample into two lines.
    EXPECT_TRUE(hasLine(text, "sysrenew_system_version_info{version=\"1.0\\\"x\\\\y\\nz\"} 1")) << text.constData();
}

TEST(HXMetricsFile, ReplacesTheFileReadableByAllWhateverTheUmask)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString fileName = directory.filePath(QStringLiteral("sysrenew.prom"));
    HXMetricsFile metrics(fileName);
    // With this umask a new file would normally end up as 0600, which an exporter running as
    // another user could not read. The umask belongs to the whole process, so it is restored
    // below; the checks in between are EXPECTs, which do not return early and skip that.
    const mode_t saved = ::umask(077);
    EXPECT_TRUE(metrics.write(HXMetricsFile::Snapshot()));
    HXMetricsFile::Snapshot later = afterPasses();
    EXPECT_TRUE(metrics.write(later));
    ::umask(saved);
    QFile file(fileName);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Equality with the second rendering shows that the first text was replaced, not appended to
    // or partly overwritten.
    EXPECT_EQ(file.readAll(), HXMetricsFile::render(later));
    struct stat status{};
    ASSERT_EQ(::stat(QFile::encodeName(fileName).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    // Hidden entries are listed as well, so a leftover temporary file with a leading dot would be
    // noticed.
    EXPECT_EQ(QDir(directory.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("sysrenew.prom")});
}

// The exporter's package makes its directory; the service makes none.
TEST(HXMetricsFile, AMissingDirectoryIsNotMadeAndTracedOnce)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString missing = directory.filePath(QStringLiteral("node-exporter"));
    HXMetricsFile metrics(missing + QStringLiteral("/sysrenew.prom"));
    // Both writes go through the same object and both report failure, but the reason is traced
    // only the first time, so a service that writes often does not fill its log.
    const QByteArray trace = captureStdout([&metrics] {
        EXPECT_FALSE(metrics.write(HXMetricsFile::Snapshot()));
        EXPECT_FALSE(metrics.write(HXMetricsFile::Snapshot()));
    });
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_EQ(trace.count("metrics file not written"), 1) << trace.constData();
    EXPECT_TRUE(trace.contains("does not exist")) << trace.constData();

    // The same object writes once the directory appears, so an earlier failure does not switch it
    // off.
    ASSERT_TRUE(QDir().mkdir(missing));
    EXPECT_TRUE(metrics.write(HXMetricsFile::Snapshot()));
}

TEST(HXMetricsFile, NeitherALinkNorADirectoryOthersMayWriteIsWritten)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    const QString target = directory.filePath(QStringLiteral("elsewhere"));
    const QString link = directory.filePath(QStringLiteral("sysrenew.prom"));
    // The link leads to a name that does not exist yet, so a write that followed it would create
    // the target, and the check below would see it.
    ASSERT_TRUE(QFile::link(target, link));
    HXMetricsFile linked(link);
    captureStdout([&linked] { EXPECT_FALSE(linked.write(HXMetricsFile::Snapshot())); });
    EXPECT_FALSE(QFileInfo::exists(target));

    const QString open = directory.filePath(QStringLiteral("open"));
    ASSERT_TRUE(QDir().mkdir(open));
    // The mode given to mkdir is cut by the umask, so the directory is opened to others
    // explicitly.
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    HXMetricsFile exposed(open + QStringLiteral("/sysrenew.prom"));
    const QByteArray trace = captureStdout([&exposed] { EXPECT_FALSE(exposed.write(HXMetricsFile::Snapshot())); });
    EXPECT_TRUE(trace.contains("writable by group or others")) << trace.constData();
    // The refusal must come before anything is created, so the directory is expected to be empty
    // and not just without sysrenew.prom.
    EXPECT_TRUE(QDir(open).isEmpty());
}
