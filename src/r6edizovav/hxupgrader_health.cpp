/*
 * Runs the health checks around package changes and puts packages back when a check that is not
 * excused fails. healthBaseline must come first in a pass: it resets m_health, the state the other
 * steps share, and excuses what already fails. healthKeep then records what a package is about to
 * change, healthAfter judges the result, and healthFinal checks once more at the end. undoPass is
 * a separate path, asked for through requestRollback, that puts back an earlier pass from what the
 * keeper holds.
 */
#include "hxupgrader.h"

#include "yb2core/yb2utils.h"

#include <QFile>
#include <QStringList>

using namespace HXProtocol;

K6HealthGate HXUpgrader::healthGate() const
{
    return K6HealthGate(m_settings.healthCheck, m_settings.healthUnits, m_settings.healthTimeout);
}

K6VersionKeeper HXUpgrader::versionKeeper() const
{
    return K6VersionKeeper(QDir(m_settings.cacheDir.filePath(QStringLiteral("kept"))));
}

QList<K6HealthGate::Check> HXUpgrader::runHealthGate()
{
    enterGateStep(StepHealthCheck);
    return healthGate().run();
}

// Hands the current m_rate back, so the step changes while the progress figure stays where it was.
void HXUpgrader::enterGateStep(int step)
{
    updateProgress(step, m_rate);
}

void HXUpgrader::healthBaseline()
{
    m_health = HealthPass();
    if (!healthGate().configured())
        return;
    m_health.active = true;
    m_health.keeper = versionKeeper();
    m_health.keeper.beginPass(m_settings.keepPasses);
    const QList<K6HealthGate::Check> checks = runHealthGate();
    // With 3 checks and 1 failing, 1 < 3 leaves rollback to the setting; with 3 of 3 failing, or
    // no checks returned (0 < 0), it is off whatever the setting says.
    const QStringList failed = K6HealthGate::failedNames(checks);
    for (const QString &name : failed)
        m_health.excused.insert(name);
    // Nothing healthy to return to: the pass goes on as it would without a gate.
    m_health.rollback = m_settings.rollback && failed.size() < checks.size();
    for (const K6HealthGate::Check &check : checks) {
        if (!check.passed)
            YB2TRACE(QStringLiteral("baseline failed"), K6HealthGate::failureText(check));
    }
    emit healthBaselineFailed(failed);
    updateProgress(StepInstalling, 0);
}

void HXUpgrader::healthKeep(const QStringList &packages)
{
    // Cleared before the test of active, so that a later putBack cannot act on the changes of the
    // package before.
    m_health.changes.clear();
    if (!m_health.active)
        return;
    // A failed simulation or keep is only traced and does not stop the upgrade. If changes stays
    // empty, putBack later reports a failure.
    if (!m_health.keeper.simulate(packages, m_health.changes, {}))
        YB2TRACE(QStringLiteral("simulated"), packages.join(QLatin1Char(' ')) + QStringLiteral(": apt-get -s failed"));
    QString error;
    if (!m_health.keeper.keep(m_health.changes, &error))
        YB2TRACE(QStringLiteral("kept"), error);
}

// Returns false only for a failure that is not excused, with the reason and message left in result
// for the caller to report.
bool HXUpgrader::healthAfter(const QString &package, const QString &version, QJsonObject &result)
{
    if (!m_health.active)
        return true;
    const QList<K6HealthGate::Check> checks = runHealthGate();
    const K6HealthGate::Check *broken = K6HealthGate::firstNewFailure(checks, m_health.excused);
    if (!broken) {
        // healthFinal may block each entry of upgraded, so only a package dpkg reports as fully
        // installed goes in, with the version it ended on.
        if (newStatusOf(result) == QLatin1String("ii"))
            m_health.upgraded.append({package, result.value(QStringLiteral("newversion")).toString()});
        enterGateStep(StepInstalling);
        return true;
    }
    YB2TRACE(QStringLiteral("health failed"), package + QStringLiteral(" ") + K6HealthGate::failureText(*broken));
    result.insert(QStringLiteral("reason"), QStringLiteral("health"));
    result.insert(QStringLiteral("message"), K6HealthGate::failureText(*broken));
    if (m_health.rollback) {
        QString error;
        // The version is blocked only once it has really been put back; otherwise the message
        // carries both failures.
        if (putBack(m_health.changes, K6HealthGate::failureText(*broken), &error)) {
            blockList().add(package, version, broken->name, broken->output);
        } else {
            result.insert(QStringLiteral("message"),
                          K6HealthGate::failureText(*broken) + QStringLiteral("; rollback failed: ") + error);
        }
        // The rollback may have changed the package, so result gets its state read afresh instead
        // of the one from before.
        QString status;
        QString installed;
        dpkgStatus(package, status, installed);
        result.insert(QStringLiteral("newstatus"), status);
        result.insert(QStringLiteral("newversion"), installed);
        excuseStillFailing();
    } else {
        // Only reported: what fails now must not count against the next package.
        m_health.excused.insert(broken->name);
    }
    enterGateStep(StepInstalling);
    return false;
}

bool HXUpgrader::putBack(const QList<K6VersionKeeper::Change> &changes, const QString &cause, QString *error)
{
    // An empty list counts as a failure: taken for success, it would make healthAfter block a
    // version that was never put back.
    if (changes.isEmpty()) {
        *error = QStringLiteral("nothing was kept to put back");
        return false;
    }
    enterGateStep(StepRollingBack);
    const bool ok = m_health.keeper.putBack(changes, error);
    for (const K6VersionKeeper::Change &change : changes)
        emit packageRolledBack(change.package, change.after, change.before, ok, cause, ok ? QString() : *error);
    return ok;
}

// Must follow the rollback, as it runs the checks anew. That leaves the step at StepHealthCheck,
// so healthAfter sets StepInstalling afterwards.
void HXUpgrader::excuseStillFailing()
{
    // What the rollback could not mend does not count against later packages.
    for (const QString &name : K6HealthGate::failedNames(runHealthGate()))
        m_health.excused.insert(name);
}

void HXUpgrader::healthFinal()
{
    if (!m_health.active || stopping())
        return;
    const QList<K6HealthGate::Check> checks = runHealthGate();
    const K6HealthGate::Check *broken = K6HealthGate::firstNewFailure(checks, m_health.excused);
    if (!broken)
        return;
    YB2TRACE(QStringLiteral("health failed after the pass"), K6HealthGate::failureText(*broken));
    if (!m_health.rollback)
        return;
    const K6HealthGate::Check failed = *broken;
    QString error;
    // By now no single package can be blamed, so on success every version in upgraded is blocked.
    if (putBack(m_health.keeper.pending(), K6HealthGate::failureText(failed), &error)) {
        for (const QPair<QString, QString> &candidate : std::as_const(m_health.upgraded))
            blockList().add(candidate.first, candidate.second, failed.name, failed.output);
        emit passRolledBack();
    }
    excuseStillFailing();
}

// ErrNone means that aptUpgrade accepted the request; its refusal is reported as busy, like a pass
// already under way.
int HXUpgrader::requestRollback()
{
    if (!suspended())
        return ErrScheduledBusy;
    if (versionKeeper().newestUndoable().isEmpty())
        return ErrNoPackage;
    return aptUpgrade(QString(), QLatin1String(TriggerUndo)) ? ErrNone : ErrScheduledBusy;
}

void HXUpgrader::undoPass()
{
    m_step = StepWaitingForOther;
    waitWhileAnotherExecuting();
    if (stopping())
        return;
    m_health = HealthPass();
    m_health.keeper = versionKeeper();
    // Looked up after the wait, since whatever ran meanwhile may have changed which pass is the
    // newest.
    m_health.keeper.usePass(m_health.keeper.newestUndoable());
    const QList<K6VersionKeeper::Change> changes = m_health.keeper.pending();
    QList<K6QueueRecord> records;
    for (const K6VersionKeeper::Change &change : changes) {
        K6QueueRecord record;
        record.package = change.package;
        record.version = change.before;
        records.append(record);
    }
    m_queue.replace(records);
    m_queue.save(m_settings.queueFile());
    m_packageTotal = records.size();
    updateProgress(StepRollingBack, 0);
    QString error;
    const bool ok = m_health.keeper.putBack(changes, &error);
    K6QueueRecord record;
    int index = -1;
    for (const K6VersionKeeper::Change &change : changes) {
        // putBack has already handled all changes at once; this loop only settles the queue
        // records, each with the same outcome.
        if ((index = queuePrepare(record)) >= 0) {
            m_queue.finish(index, ok);
            m_queue.saveAfter(m_settings.queueFile(), index);
        }
        emit packageRolledBack(change.package, change.after, change.before, ok, QStringLiteral("undo"), error);
    }
    if (ok)
        emit passRolledBack();
    // Cleared on failure too, so no record of the undo stays behind in the queue or its file.
    m_queue.clear();
    QFile::remove(m_settings.queueFile());
    updateProgress(StepDone, 0);
}
