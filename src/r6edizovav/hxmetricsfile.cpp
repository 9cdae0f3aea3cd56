/*
 * Turns a snapshot of the service's figures into metrics text and puts it in place of the old
 * file. render() keeps no state and builds the text through Writer, each family's header lines
 * before its samples. write() checks directory and path first, renders only when both pass, and
 * remembers the last problem to keep the trace short. That memory has no lock, so calls to write()
 * on one object must not overlap.
 */
#include "hxmetricsfile.h"

#include "yb2core/yb2file.h"
#include "yb2core/yb2safepath.h"
#include "yb2core/yb2utils.h"

#include <QFileInfo>

#include <iterator>
#include <utility>

namespace {

// Every outcome has a sample from the start, 0 until it happens: a counter that
// appears only later has no rate for its first increase.
const char *const PassOutcomes[] = {"succeeded", "partial", "failed", "nothing", "stopped", "deferred", "rolledback"};
const char *const CommandOutcomes[] = {"succeeded", "failed"};

// Label values may hold anything; the format escapes backslash, double quote and
// line feed.
QString escapedLabel(const QString &value)
{
    QString escaped;
    // One walk over the original characters, so a backslash that was just added is not escaped
    // again: a"b becomes a\"b, and a\b becomes a\\b.
    for (const QChar c : value) {
        if (c == QLatin1Char('\\'))
            escaped += QStringLiteral("\\\\");
        else if (c == QLatin1Char('"'))
            escaped += QStringLiteral("\\\"");
        else if (c == QLatin1Char('\n'))
            escaped += QStringLiteral("\\n");
        else
            escaped += c;
    }
    return escaped;
}

// Collects the text in call order and checks nothing: the caller has to write a family before its
// samples and use the same name for both.
class Writer
{
public:
    void family(const char *name, const char *type, const char *help)
    {
        // One arg() call with all three values fills the places in a single pass, so a "%1" inside
        // a help text would stay as it is.
        m_text += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n").arg(QLatin1String(name), QLatin1String(help),
                                                                      QLatin1String(type));
    }
    void sample(const char *name, qint64 value, const QString &label = QString(), const QString &labelValue = QString())
    {
        m_text += QLatin1String(name);
        // An empty label name means a sample without braces; the label's value may be empty.
        if (!label.isEmpty())
            m_text += QStringLiteral("{%1=\"%2\"}").arg(label, escapedLabel(labelValue));
        m_text += QLatin1Char(' ') + QString::number(value) + QLatin1Char('\n');
    }
    void byOutcome(const char *name, const QMap<QString, qint64> &counts, const char *const *known, size_t size)
    {
        // Works on a copy, to which the missing known outcomes are added as 0. With counts of only
        // failed = 2, the commands get failed 2 and succeeded 0. An outcome outside the known list
        // keeps its sample, and the map's key order keeps the lines in the same order at each
        // write.
        QMap<QString, qint64> all = counts;
        for (size_t i = 0; i < size; ++i) {
            if (!all.contains(QLatin1String(known[i])))
                all.insert(QLatin1String(known[i]), 0);
        }
        for (auto it = all.cbegin(); it != all.cend(); ++it)
            sample(name, it.value(), QStringLiteral("outcome"), it.key());
    }
    QByteArray text() const { return m_text.toUtf8(); }

private:
    QString m_text;
};

} // namespace

HXMetricsFile::HXMetricsFile(QString fileName)
    : m_fileName(std::move(fileName))
{
}

QByteArray HXMetricsFile::render(const Snapshot &snapshot)
{
    Writer out;
    out.family("sysrenew_upgrades_pending", "gauge", "Packages apt can upgrade, as of the last listing.");
    out.sample("sysrenew_upgrades_pending", snapshot.pending);
    out.family("sysrenew_busy", "gauge", "1 while an upgrade pass is at work, else 0.");
    out.sample("sysrenew_busy", snapshot.busy ? 1 : 0);
    out.family("sysrenew_reboot_required", "gauge", "1 when an upgraded package asked for a reboot, else 0.");
    out.sample("sysrenew_reboot_required", snapshot.rebootRequired ? 1 : 0);
    const bool passEnded = !snapshot.lastPassOutcome.isEmpty();
    out.family("sysrenew_last_pass_end_timestamp_seconds", "gauge", "When the last upgrade pass ended.");
    // Without a pass only the header lines appear; a 0 here would read as a pass that ended in
    // 1970.
    if (passEnded)
        out.sample("sysrenew_last_pass_end_timestamp_seconds", snapshot.lastPassEnd);
    out.family("sysrenew_last_pass_success", "gauge",
               "1 when the last upgrade pass succeeded or had nothing to do, else 0.");
    if (passEnded) {
        // "partial", "stopped" and "deferred" give 0 just as "failed" does.
        const bool success = snapshot.lastPassOutcome == QLatin1String("succeeded")
            || snapshot.lastPassOutcome == QLatin1String("nothing");
        out.sample("sysrenew_last_pass_success", success ? 1 : 0);
    }
    out.family("sysrenew_passes_total", "counter", "Upgrade passes by outcome.");
    out.byOutcome("sysrenew_passes_total", snapshot.passes, PassOutcomes, std::size(PassOutcomes));
    out.family("sysrenew_package_commands_total", "counter", "Package commands of upgrade passes by outcome.");
    out.byOutcome("sysrenew_package_commands_total", snapshot.commands, CommandOutcomes, std::size(CommandOutcomes));
    out.family("sysrenew_blocked_packages", "gauge", "Package versions held back from upgrades.");
    out.sample("sysrenew_blocked_packages", snapshot.blocked);
    out.family("sysrenew_system_version_info", "gauge", "The installed system version, as a label.");
    // The information is in the label, and the value is a constant 1.
    if (!snapshot.systemVersion.isEmpty())
        out.sample("sysrenew_system_version_info", 1, QStringLiteral("version"), snapshot.systemVersion);
    return out.text();
}

bool HXMetricsFile::write(const Snapshot &snapshot)
{
    const QString directory = QFileInfo(m_fileName).absolutePath();
    QString problem;
    // The exporter's package makes the directory; without it nobody reads the file.
    if (!QFileInfo(directory).isDir())
        problem = directory + QStringLiteral(" does not exist");
    else
        problem = YB2SafePath::fileProblem(m_fileName);
    // Rendering and saving are skipped once a problem is known, so the first reason found is the
    // one kept.
    if (problem.isEmpty() && !YB2File::saveReadable(render(snapshot), m_fileName))
        problem = QStringLiteral("cannot be replaced");
    if (!problem.isEmpty() && problem != m_problem)
        YB2TRACE(QStringLiteral("metrics file not written"), m_fileName + QStringLiteral(": ") + problem);
    // Stored after success too, as an empty string: a problem that returns after a good write is
    // traced again, while one that merely persists is not.
    m_problem = problem;
    return problem.isEmpty();
}
