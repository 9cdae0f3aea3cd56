#include "hxupgrader.h"

#include "yb2core/yb2utils.h"

using namespace HXProtocol;

bool HXUpgrader::batchGatePassed(const QList<BatchMember> &members)
{
    m_health.batchFailure.clear();
    if (!m_health.active)
        return true;
    const QList<K6HealthGate::Check> checks = runHealthGate();
    const K6HealthGate::Check *broken = K6HealthGate::firstNewFailure(checks, m_health.excused);
    if (!broken) {
        enterGateStep(StepInstalling);
        return true;
    }
    // The run changed every package at once: any of them may have broken it.
    const QString failure = K6HealthGate::failureText(*broken).trimmed() + QStringLiteral(" (after the batch run)");
    YB2TRACE(QStringLiteral("health failed"), failure);
    if (!m_health.rollback) {
        // Only reported, as after a single package: what fails now must not
        // count against the packages that run alone after the batch.
        m_health.excused.insert(broken->name);
        m_health.batchFailure = failure;
        enterGateStep(StepInstalling);
        return true;
    }
    QString error;
    const bool putBackDone =
        putBack(m_health.changes, failure + QStringLiteral("; its packages run again one at a time"), &error);
    excuseStillFailing();
    enterGateStep(StepInstalling);
    if (!putBackDone) {
        // A second try would fail the same way: what the run installed stays,
        // reported with both failures.
        YB2TRACE(QStringLiteral("rollback failed"), error);
        m_health.batchFailure = failure + QStringLiteral("; rollback failed: ") + error;
        return true;
    }
    for (const BatchMember &member : members)
        m_queue.reopen(member.index);
    m_queue.save(m_settings.queueFile());
    m_batchRate = 0;
    setCurrentPackage(QString(), 0);
    return false;
}

bool HXUpgrader::batchMemberHealthy(const BatchMember &member, QJsonObject &result)
{
    if (!m_health.active)
        return true;
    if (m_health.batchFailure.isEmpty()) {
        m_health.upgraded.append({member.package, member.version});
        return true;
    }
    result.insert(QStringLiteral("reason"), QStringLiteral("health"));
    result.insert(QStringLiteral("message"), m_health.batchFailure);
    return false;
}
