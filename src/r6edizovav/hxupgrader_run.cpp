#include "hxupgrader.h"

#include "lnx2/lnx2utils.h"
#include "yb2core/yb2file.h"
#include "yb2core/yb2process.h"
#include "yb2core/yb2utils.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QUrl>

#include <chrono>

namespace {

constexpr int AnotherBusyPause = 3000;
constexpr int CacheLockPause = 1000;
// Long enough for apt's daily download of the upgrades; past it, the pass goes
// on and its download fails with apt's reason, as it would without the wait.
constexpr qint64 CacheLockPatience = 30LL * 60 * 1000;

} // namespace

using namespace HXProtocol;

bool HXUpgrader::rebootRequired() const
{
    return m_reboot || QFile::exists(m_settings.rebootRequired);
}

void HXUpgrader::run()
{
    queueLoadFrom(m_settings.queueFile());
    bool deferred = false;
    while (!stopping()) {
        // Installing them changes packages too, which a pass put off for the
        // storage, the power or the room must not: the next pass that goes on
        // brings them.
        if (!deferred)
            preinstallPass();
        countUpgradables();
        m_step = StepParked;
        suspend();
        if (stopping())
            break;
        QString trigger;
        {
            std::lock_guard<std::mutex> lock(m_packageMutex);
            trigger = m_trigger;
        }
        emit passStarting(trigger);
        m_passProgress.begin();
        // Only an upgrade pass is checked and deferred; an undo pass after a
        // deferred one must not take over its reason.
        if (trigger == QLatin1String(TriggerUndo)) {
            undoPass();
            deferred = false;
        } else {
            upgradePass();
            deferred = !m_deferral.reason().isEmpty();
        }
        m_passProgress.end();
        emit passFinished(stopping());
    }
    updateProgress(StepIdle, 0);
}

void HXUpgrader::preinstallPass()
{
    if (m_settings.preinstall.isEmpty())
        return;
    emit passStarting(QLatin1String(TriggerPreinstall));
    preinstalling();
    emit passFinished(stopping());
}

bool HXUpgrader::waitWhileAnotherExecuting()
{
    bool waited = false;
    while (!stopping() && anotherExecuting()) {
        waited = true;
        m_step = StepWaitingForOther;
        pause(AnotherBusyPause);
    }
    return waited;
}

void HXUpgrader::waitWhileCacheLocked()
{
    if (!archivesLocked())
        return;
    YB2TRACE(QStringLiteral("run"), QStringLiteral("waiting for the lock of apt's cache"));
    QElapsedTimer waited;
    waited.start();
    while (!stopping() && archivesLocked()) {
        if (waited.elapsed() >= CacheLockPatience) {
            YB2TRACE(QStringLiteral("run"), QStringLiteral("apt's cache still locked; going on"));
            return;
        }
        m_step = StepWaitingForOther;
        pause(CacheLockPause);
    }
}

void HXUpgrader::pause(int milliseconds) const
{
    // In short slices, so that stopping the engine is not held up.
    for (int slept = 0; slept < milliseconds && !stopping(); slept += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void HXUpgrader::upgradePass()
{
    m_step = StepWaitingForOther;
    waitWhileAnotherExecuting();
    waitWhileCacheLocked();
    if (stopping())
        return;
    // Taken now: a request accepted while this pass finishes brings its own path
    // for the pass after.
    QString historyFile;
    QString trigger;
    bool force = false;
    {
        std::lock_guard<std::mutex> lock(m_packageMutex);
        historyFile = m_historyFile;
        trigger = m_trigger;
        force = m_force;
    }
    m_deferral.passStarting();
    m_reboot = QFile::exists(m_settings.rebootRequired);
    YB2TRACE(QStringLiteral("run"), QStringLiteral("upgrade pass"));

    // Only a schedule still in force tries its moment again.
    const bool scheduled = trigger == QLatin1String(TriggerScheduled) && m_scheduleActive;
    // Before the repair: it may already remove, reinstall or configure packages.
    const QString condition = force ? QString() : conditionReason();
    if (!condition.isEmpty()) {
        deferPass(condition, scheduled);
        return;
    }
    repair();
    const PassRules rules = fetchRules();
    listPackages(rules);
    planDownload(rules);
    // Only apt's plan of the listing tells the room it needs. No one may
    // overrule a lack of it: apt would stop half-way through.
    if (!spaceShortage().isEmpty()) {
        deferPass(QStringLiteral("disk space"), scheduled);
        return;
    }
    m_deferral.clear();
    downloadFirst();
    healthBaseline();
    // A batch pass takes every record of the queue; the loop then finds none,
    // unless the gate after the batch put it back and its records wait again.
    bool succeeded = m_settings.passMode == QLatin1String("batch") && batchPass(rules);
    K6QueueRecord record;
    int index = -1;
    while (!stopping() && (index = queuePrepare(record)) >= 0)
        succeeded = upgradePackage(index, record, rules) || succeeded;
    healthFinal();
    finishPass(succeeded, historyFile);
    if (stopping())
        return;
    cleanUp();
}

void HXUpgrader::repair()
{
    queueUpdateStep(StepRepairing);
    aptRepair();
}

HXUpgrader::PassRules HXUpgrader::fetchRules() const
{
    PassRules rules;
    const QString specialUrl = toString(YB2File::readJsonObject(m_settings.editionFile).value(QStringLiteral("special")));
    if (!specialUrl.isEmpty())
        curlHttpGet(rules.description, specialUrl, 30);
    rules.special = rules.description.value(QStringLiteral("special")).toObject();
    rules.trusted = QUrl(specialUrl).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    return rules;
}

QString HXUpgrader::skipReason(const PassRules &rules, const QString &package, const QString &version) const
{
    if (!specialPackageIf(rules.special, package, version))
        return QStringLiteral("rules");
    return m_blockList.isBlocked(package, version) ? QStringLiteral("blocked") : QString();
}

void HXUpgrader::listPackages(const PassRules &rules)
{
    updateProgress(StepListing, 0);
    QList<K6QueueRecord> records;
    for (const QJsonObject &upgradable : aptUpgradables())
        records.append(K6QueueRecord::fromJson(upgradable));
    m_queue.replace(records);
    m_queue.save(m_settings.queueFile());
    updateProgress(StepInstalling, 0);
    YB2TRACE(QStringLiteral("upgradeObject"), rules.description);
    m_packageTotal = records.size();
    m_passProgress.setQueue(records);
    reportUpgradables(records.size(), true);
}

bool HXUpgrader::upgradePackage(int index, const K6QueueRecord &record, const PassRules &rules)
{
    const QString package = record.packageName();
    const QString version = record.versionText();
    YB2TRACE(QStringLiteral("package"), package);
    if (downloadFailed(index, package, version)) {
        m_passProgress.markHandled(index);
        return false;
    }
    const QString reason = skipReason(rules, package, version);
    const bool allowed = reason.isEmpty();
    QJsonObject result;
    bool counted = false;
    bool ran = false;
    if (allowed) {
        QString status;
        QString installed;
        if (dpkgStatus(package, status, installed) && status == QLatin1String("ii") && installed == version) {
            result = unchanged(package, status, version);
            counted = true;
            m_passProgress.markDone(index);
        } else {
            emit packageStarting(package, installed);
            healthKeep({package});
            counted = runUpgrade(result, package, version, status, installed);
            counted = healthAfter(package, version, result) && counted;
            recordOutcome(index, package, counted && newStatusOf(result) == QLatin1String("ii"), rules);
            noteInstalled();
            ran = true;
        }
    }
    m_queue.saveAfter(m_settings.queueFile(), index);
    if (allowed) {
        emit executed(package, ActionUpgrade, counted ? 0 : ErrFailed, result);
    } else {
        QString status;
        QString installed;
        dpkgStatus(package, status, installed);
        emit packageSkipped(package, installed, version, reason);
    }
    m_passProgress.markHandled(index);
    return ran && counted;
}

void HXUpgrader::noteInstalled()
{
    m_passProgress.noteInstalled(dpkgPackagesOf(m_passProgress.pending()));
}

QJsonObject HXUpgrader::unchanged(const QString &package, const QString &status, const QString &version)
{
    return QJsonObject{{QStringLiteral("package"), package}, {QStringLiteral("action"), ActionUpgrade},
                       {QStringLiteral("times"), 0},           {QStringLiteral("oldstatus"), status},
                       {QStringLiteral("oldversion"), version}, {QStringLiteral("newstatus"), status},
                       {QStringLiteral("newversion"), version}};
}

QString HXUpgrader::newStatusOf(const QJsonObject &result)
{
    return result.value(QStringLiteral("newstatus")).toString();
}

bool HXUpgrader::runUpgrade(QJsonObject &result, const QString &package, const QString &version,
                            const QString &status, const QString &installed)
{
    setCurrentPackage(package, 0);
    const bool waited = waitWhileAnotherExecuting();
    updateProgress(StepInstalling, 0);
    // dpkg takes a while to list a package on a full system, and what it said a
    // moment ago still holds unless the other installer has been at work meanwhile.
    const bool ok = waited ? aptExecute(result, package, ActionUpgrade)
                           : aptExecute(result, package, ActionUpgrade, status, installed);
    // apt configures again every package an earlier command left unfinished, and
    // fails with it: that failure is not this package's when its own upgrade went
    // through, and its reason is not this package's either.
    if (ok)
        return true;
    if (newStatusOf(result) != QLatin1String("ii") || result.value(QStringLiteral("newversion")).toString() != version)
        return false;
    result.remove(QStringLiteral("reason"));
    result.remove(QStringLiteral("message"));
    return true;
}

void HXUpgrader::recordOutcome(int index, const QString &package, bool nowInstalled, const PassRules &rules)
{
    if (QFile::exists(m_settings.rebootRequired))
        m_reboot = true;
    // aptExecute has stamped its progress into the queued record already.
    m_queue.finish(index, nowInstalled);
    YB2TRACE(QStringLiteral("installed"), nowInstalled);
    if (nowInstalled && rules.trusted)
        specialTrigger(rules.special, package);
}

void HXUpgrader::finishPass(bool succeeded, const QString &historyFile)
{
    updateProgress(StepFinishing, 0);
    if (!succeeded)
        return;
    if (!historyFile.isEmpty())
        YB2File::saveText(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")), historyFile,
                          QStringLiteral("UTF8"));
    setCurrentPackage(QString());
}

void HXUpgrader::cleanUp()
{
    m_queue.clear();
    QFile::remove(m_settings.queueFile());

    const YB2Process::Options options;
    runClosing({{"apt", {"-y", "clean"}, -1, 0}, {"apt", {"-y", "autoclean"}, -1, 0}}, options, StepFinishing);
    const QDir archives(m_settings.archivesDir);
    for (const QString &deb : archives.entryList({QStringLiteral("*.deb")}, QDir::Files | QDir::Hidden))
        QFile::remove(archives.filePath(deb));
    YB2Process::Options removal;
    removal.finishTimeout = 1200000;
    aptAutoremove(removal);

    updateProgress(StepDone, 0);
}

void HXUpgrader::countUpgradables()
{
    if (!m_settings.metricsFile.isEmpty())
        reportUpgradables(aptUpgradables().size(), false);
}

void HXUpgrader::reportUpgradables(int pending, bool atWork)
{
    if (m_settings.metricsFile.isEmpty())
        return;
    QJsonObject installed;
    currentVersion(installed, m_settings.versionPackage);
    emit upgradablesCounted(pending, atWork, installed.value(QStringLiteral("version")).toString());
}
