/*
 * Runs an upgrade pass as one apt command for the packages it can take together, then settles the
 * queue record by record. batchMembers() picks the packages and notes their state before the run,
 * runBatch() upgrades them while its callback feeds the progress fields, and the health gate
 * judges the result once. Only then does batchPass() walk the queue: what dpkg shows at the wanted
 * version is just reported, and the rest gets a command of its own. A failed batch gate that
 * returns false ends this walk before it starts.
 */
#include "hxupgrader.h"

#include <QFile>

#include <algorithm>

using namespace HXProtocol;

bool HXUpgrader::batchPass(const PassRules &rules)
{
    const QList<BatchMember> members = batchMembers(rules);
    m_batchRate = 0;
    qint64 share = 0;
    if (!members.isEmpty() && !stopping()) {
        healthKeep(specsOf(members));
        // Each member is billed an equal part of the run: 90000 ms over 3 members gives 30000
        // each. The check for an empty list above also keeps this from dividing by zero.
        share = runBatch(members) / members.size();
        if (!batchGatePassed(members))
            return false;
        noteInstalled();
    }
    // After the run, each package of the queue in its order: those the run
    // upgraded are reported from dpkg's state, the rest run alone as in a single
    // pass, the system version package last.
    bool succeeded = false;
    K6QueueRecord record;
    int index = -1;
    while ((index = queuePrepare(record)) >= 0) {
        const auto member = std::find_if(members.cbegin(), members.cend(),
                                          [index](const BatchMember &candidate) { return candidate.index == index; });
        QString status;
        QString installed;
        // Asked of dpkg for each package, not taken from apt's exit code, because a run that
        // failed midway may still have upgraded some members.
        const bool upgraded = member != members.cend() && dpkgStatus(member->package, status, installed)
            && status == QLatin1String("ii") && installed == member->version;
        // A stop waits for the run, then reports what it did; the rest stays in
        // the queue file for the next start.
        if (!upgraded && stopping())
            break;
        // The call stands left of the || so that it still runs once an earlier package has
        // succeeded. A share of -1 tells finishBatchMember() that the run left the package behind.
        if (member != members.cend())
            succeeded = finishBatchMember(*member, upgraded ? share : -1, rules) || succeeded;
        else
            succeeded = upgradePackage(index, record, rules) || succeeded;
    }
    m_batchRate = 0;
    return succeeded;
}

QList<HXUpgrader::BatchMember> HXUpgrader::batchMembers(const PassRules &rules) const
{
    QList<BatchMember> members;
    const QList<K6QueueRecord> records = m_queue.records();
    for (int index = 0; index < records.size(); ++index) {
        BatchMember member{index, records.at(index).packageName(), records.at(index).versionText(), QString(), QString()};
        // A package whose archive could not be fetched would fail the whole run:
        // it is reported on its own.
        if (member.package == m_settings.versionPackage || !skipReason(rules, member.package, member.version).isEmpty()
            || m_downloadFailed.contains(member.package))
            continue;
        dpkgStatus(member.package, member.status, member.installed);
        // Packages already installed at their version stay out of the run and reach
        // upgradePackage() through the queue loop.
        if (member.status != QLatin1String("ii") || member.installed != member.version)
            members.append(member);
    }
    return members;
}

qint64 HXUpgrader::runBatch(const QList<BatchMember> &members)
{
    waitWhileAnotherExecuting();
    updateProgress(StepInstalling, 0);
    const YB2Process::Result run =
        aptInstallAll(specsOf(members),
                      [this, &members](const K6AptStatus::Progress &progress) { showBatchProgress(members, progress); });
    if (QFile::exists(m_settings.rebootRequired))
        m_reboot = true;
    // With 8 members in a pass of 10 packages this gives 80. After a failed run the rate stays
    // where the callback left it.
    if (run.succeeded())
        m_batchRate = int(qint64(members.size()) * 100 / qMax(1, m_packageTotal.load()));
    return run.elapsedMs;
}

void HXUpgrader::showBatchProgress(const QList<BatchMember> &members, const K6AptStatus::Progress &progress)
{
    for (const BatchMember &member : members) {
        if (progress.installed.contains(member.package))
            m_queue.updateAt(member.index, StepDone, 100);
        else if (member.package == progress.package)
            m_queue.updateAt(member.index, StepInstalling, progress.packageRate);
    }
    if (!progress.package.isEmpty())
        setCurrentPackage(progress.package, progress.packageRate);
    else
        m_rate = progress.packageRate;
    // The run is the share of the pass its packages are; the version package
    // and those at their version already are the rest.
    const int total = qMax(1, m_packageTotal.load());
    // At 50% of a run with 8 of 10 packages this is 50 * 8 / 10 = 40. Taking the maximum keeps a
    // lower report from moving the pass backwards.
    m_batchRate = std::max(m_batchRate.load(), int(qint64(progress.rate) * members.size() / total));
}

bool HXUpgrader::finishBatchMember(const BatchMember &member, qint64 share, const PassRules &rules)
{
    emit packageStarting(member.package, member.installed);
    QJsonObject result;
    bool counted = true;
    if (share >= 0) {
        m_queue.markCurrentDone();
        result = QJsonObject{{QStringLiteral("package"), member.package},
                             {QStringLiteral("action"), ActionUpgrade},
                             {QStringLiteral("times"), double(share)},
                             {QStringLiteral("oldstatus"), member.status},
                             {QStringLiteral("oldversion"), member.installed},
                             {QStringLiteral("newstatus"), QStringLiteral("ii")},
                             {QStringLiteral("newversion"), member.version}};
        counted = batchMemberHealthy(member, result);
    } else {
        healthKeep({member.package});
        counted = runUpgrade(result, member.package, member.version, member.status, member.installed);
        // healthAfter() comes first in the && so that the gate also runs after a failed command.
        counted = healthAfter(member.package, member.version, result) && counted;
    }
    recordOutcome(member.index, member.package, counted && newStatusOf(result) == QLatin1String("ii"), rules);
    // A command of its own may have brought in other queued packages as dependencies; for the
    // batch run, batchPass() has already noted them.
    if (share < 0)
        noteInstalled();
    m_queue.saveAfter(m_settings.queueFile(), member.index);
    emit executed(member.package, ActionUpgrade, counted ? 0 : ErrFailed, result);
    m_passProgress.markHandled(member.index);
    return counted;
}

QStringList HXUpgrader::specsOf(const QList<BatchMember> &members)
{
    QStringList specs;
    for (const BatchMember &member : members)
        specs << member.package + QLatin1Char('=') + member.version;
    return specs;
}
