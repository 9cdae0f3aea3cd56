/*
 * Turns what an upgrade engine reports into three outputs: rows of a pass history, lines of an
 * event log, and figures for a metrics file. History slots run inside the engine's emit on its own
 * thread and share m_pass and m_entry, the ids of the open pass and package row. Event log and
 * metrics slots run later on this object's thread. The two sides meet in passFinished, which
 * closes the record and then queues passEnded, so that reportPass can read the finished pass and
 * hand it to hooks and metrics. startReports has to come before the first passEnded, because
 * reportPass uses m_hooks unchecked.
 */
#include "hxupgraderrouterprivate.h"

#include "hxlogger.h"

#include <QDateTime>

HXUpgraderRouterPrivate::HXUpgraderRouterPrivate(QObject *parent)
    : QObject(parent)
{
    // With the default connection type Qt compares threads at emit time and queues these calls, so
    // a log line may be written after the engine has moved on. A slot that touches m_pass, m_entry
    // or m_passDeferred must be connected directly instead.
    connect(&m_engine, &K6Common::executed, this, &HXUpgraderRouterPrivate::executed);
    connect(&m_engine, &HXUpgrader::scheduled, this, &HXUpgraderRouterPrivate::scheduled);
    connect(&m_engine, &HXUpgrader::upgradablesCounted, this, &HXUpgraderRouterPrivate::upgradablesCounted);
    connect(&m_engine, &HXUpgrader::passDeferred, this, &HXUpgraderRouterPrivate::deferred);
    connect(&m_engine, &HXUpgrader::deferralGivenUp, this, &HXUpgraderRouterPrivate::deferralGivenUp);
    // Second connection to the same signal: queued, the flag could be set after passFinished had
    // already read it.
    connect(
        &m_engine, &HXUpgrader::passDeferred, this, [this] { m_passDeferred = true; }, Qt::DirectConnection);
    connect(this, &HXUpgraderRouterPrivate::passEnded, this, &HXUpgraderRouterPrivate::reportPass);
    // Direct: the rows are stored on the engine's thread, in the order of the
    // pass, before the engine goes on.
    connect(&m_engine, &HXUpgrader::passStarting, this, &HXUpgraderRouterPrivate::passStarting,
            Qt::DirectConnection);
    connect(&m_engine, &K6Common::packageStarting, this, &HXUpgraderRouterPrivate::packageStarting,
            Qt::DirectConnection);
    connect(&m_engine, &HXUpgrader::packageSkipped, this, &HXUpgraderRouterPrivate::packageSkipped,
            Qt::DirectConnection);
    connect(
        &m_engine, &K6Common::executed, this,
        [this](const QString &package, int, int err, const QJsonObject &result) {
            packageExecuted(package, err, result);
        },
        Qt::DirectConnection);
    connect(&m_engine, &HXUpgrader::passFinished, this, &HXUpgraderRouterPrivate::passFinished,
            Qt::DirectConnection);
}

// Missing members read as empty strings. "unchanged" needs equal versions and status "ii" on both
// sides: 1.2 to 1.2 with "ii" before and after is unchanged, while 1.2 to 1.2 going from "iF" to
// "ii" counts as upgraded, since the run completed a half-configured package.
QJsonObject HXUpgraderRouterPrivate::packageEntry(const QString &package, int err, const QJsonObject &result)
{
    const QString before = result.value(QStringLiteral("oldversion")).toString();
    const QString after = result.value(QStringLiteral("newversion")).toString();
    QJsonObject entry{{QStringLiteral("package"), package},
                      {QStringLiteral("before"), before},
                      {QStringLiteral("after"), after}};
    if (err != 0) {
        entry.insert(QStringLiteral("outcome"), QStringLiteral("failed"));
        const QString reason = result.value(QStringLiteral("reason")).toString();
        entry.insert(QStringLiteral("reason"), reason.isEmpty() ? QStringLiteral("unknown") : reason);
        if (result.value(QStringLiteral("message")).isString())
            entry.insert(QStringLiteral("message"), result.value(QStringLiteral("message")));
    } else if (before == after && result.value(QStringLiteral("oldstatus")).toString() == QLatin1String("ii")
               && result.value(QStringLiteral("newstatus")).toString() == QLatin1String("ii")) {
        entry.insert(QStringLiteral("outcome"), QStringLiteral("unchanged"));
    } else {
        entry.insert(QStringLiteral("outcome"), QStringLiteral("upgraded"));
    }
    return entry;
}

void HXUpgraderRouterPrivate::passStarting(const QString &trigger)
{
    m_pass = m_history.beginPass(trigger);
    // No row is open yet; a leftover id would make the first result of this pass finish a row of
    // an earlier one.
    m_entry = -1;
    m_passDeferred = false;
}

void HXUpgraderRouterPrivate::packageStarting(const QString &package, const QString &installed)
{
    m_entry = m_history.beginPackage(m_pass, package, installed);
}

// Nothing was installed, so before and after are both the installed version, and the version held
// back appears in the message alone. The row is complete at once and leaves m_entry untouched.
void HXUpgraderRouterPrivate::packageSkipped(const QString &package, const QString &installed,
                                             const QString &version)
{
    m_history.addPackage(m_pass, QJsonObject{{QStringLiteral("package"), package},
                                             {QStringLiteral("before"), installed},
                                             {QStringLiteral("after"), installed},
                                             {QStringLiteral("outcome"), QStringLiteral("skipped")},
                                             {QStringLiteral("reason"), QStringLiteral("rules")},
                                             {QStringLiteral("message"),
                                              QStringLiteral("%1 held back by the edition's rules").arg(version)}});
}

void HXUpgraderRouterPrivate::packageExecuted(const QString &package, int err, const QJsonObject &result)
{
    // A package at its version already runs no command and so has no row yet.
    if (m_entry >= 0)
        m_history.finishPackage(m_entry, packageEntry(package, err, result));
    else
        m_history.addPackage(m_pass, packageEntry(package, err, result));
    // Cleared after each result, so that a following package without a packageStarting gets its
    // own row instead of overwriting this one.
    m_entry = -1;
}

void HXUpgraderRouterPrivate::passFinished(bool stopped)
{
    // Copied because the queued lambda runs on another thread, by which time m_pass is reset or
    // belongs to the next pass.
    const qint64 pass = m_pass;
    m_pass = -1;
    m_entry = -1;
    if (pass < 0)
        return;
    // Must precede the queued call: reportPass reads the record back from the history by its id.
    m_history.endPass(pass, stopped, m_passDeferred);
    QMetaObject::invokeMethod(this, [this, pass] { emit passEnded(pass); }, Qt::QueuedConnection);
}

void HXUpgraderRouterPrivate::scheduled(int err)
{
    if (!m_eventLogger)
        return;
    if (err == 0)
        m_eventLogger->write(QStringLiteral("Information"), QStringLiteral("Starting to upgrade"), QString(), QString(),
                             QString(), QString());
    else
        m_eventLogger->write(QStringLiteral("Warning"), QStringLiteral("Upgrading in progress"), QString(), QString(),
                             QString(), QString());
}

void HXUpgraderRouterPrivate::deferred(const QString &reason, bool first)
{
    // A pass put off repeatedly is logged at its first deferral, not at each retry.
    if (m_eventLogger && first)
        m_eventLogger->write(QStringLiteral("Warning"), QStringLiteral("Upgrade deferred: ") + reason,
                             m_engine.settings().appName, QString(), QString(), QString());
}

void HXUpgraderRouterPrivate::deferralGivenUp(const QString &reason)
{
    if (m_eventLogger)
        m_eventLogger->write(QStringLiteral("Warning"), QStringLiteral("Upgrade skipped: ") + reason,
                             m_engine.settings().appName, QString(), QString(), QString());
}

void HXUpgraderRouterPrivate::executed(const QString &package, int action, int err)
{
    if (!m_eventLogger)
        return;
    QString verb;
    switch (action) {
    case K6Common::ActionUpgrade:
        verb = QStringLiteral("Upgrade");
        break;
    case K6Common::ActionReinstall:
        verb = QStringLiteral("Reinstall");
        break;
    case K6Common::ActionRemove:
        verb = QStringLiteral("Remove");
        break;
    // Any action other than the three above is logged as an install.
    default:
        verb = QStringLiteral("Install");
        break;
    }
    const QString level = err == 0 ? QStringLiteral("Information") : QStringLiteral("Error");
    m_eventLogger->write(level, verb + QStringLiteral(": ") + package, m_engine.settings().appName, QString(), QString(),
                         QString());
}

void HXUpgraderRouterPrivate::refused(const QString &cmd, qint64 uid, HXRefusalLimiter::Clock::time_point now)
{
    // The logger is tested first, so a refusal that cannot be logged does not reach the limiter.
    if (!m_eventLogger || !m_refusals.admit(uid, cmd, now))
        return;
    m_eventLogger->write(QStringLiteral("Warning"), QStringLiteral("Refused: %1 (uid %2)").arg(cmd).arg(uid),
                         m_engine.settings().appName, QString(), QString(), QString());
}

void HXUpgraderRouterPrivate::startReports(const K6Settings &settings)
{
    if (!settings.metricsFile.isEmpty())
        m_metrics = std::make_unique<HXMetricsFile>(settings.metricsFile);
    m_hooks = std::make_unique<HXHookRunner>(settings.hooksDir);
    // Seeds the figures from the newest stored pass, so a restart does not lose the last outcome.
    // Nothing is written here; the file follows with the next count or finished pass.
    const QList<QJsonObject> newest = m_history.passes(1);
    takePassFigures(newest.isEmpty() ? QJsonObject() : newest.first());
}

void HXUpgraderRouterPrivate::reportPass(qint64 id)
{
    const QJsonObject record = m_history.pass(id);
    if (record.isEmpty())
        return;
    m_hooks->passEnded(record);
    takePassFigures(record);
    writeMetrics();
}

void HXUpgraderRouterPrivate::takePassFigures(const QJsonObject &record)
{
    if (!m_metrics)
        return;
    m_figures.passes = m_history.passCounts();
    m_figures.commands = m_history.commandCounts();
    const QDateTime end = QDateTime::fromString(record.value(QStringLiteral("end")).toString(), Qt::ISODate);
    // An empty record, or one without a readable end time, keeps the previous end and outcome
    // while the counts above are still refreshed.
    if (end.isValid()) {
        m_figures.lastPassEnd = end.toSecsSinceEpoch();
        m_figures.lastPassOutcome = record.value(QStringLiteral("outcome")).toString();
    }
}

void HXUpgraderRouterPrivate::upgradablesCounted(int pending, bool atWork, const QString &systemVersion)
{
    m_figures.pending = pending;
    m_figures.busy = atWork;
    m_figures.systemVersion = systemVersion;
    writeMetrics();
}

void HXUpgraderRouterPrivate::writeMetrics()
{
    if (!m_metrics)
        return;
    // Asked afresh at each write, as no signal here carries it; the other figures are the last
    // ones reported.
    m_figures.rebootRequired = m_engine.rebootRequired();
    m_metrics->write(m_figures);
}
