#include "hxupgrader.h"

#include "lnx2/lnx2utils.h"
#include "yb2core/yb2file.h"
#include "yb2core/yb2process.h"
#include "yb2core/yb2utils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <chrono>

namespace {

constexpr int AnotherBusyPause = 3000;

} // namespace

using namespace HXProtocol;

bool HXUpgrader::rebootRequired() const
{
    return m_reboot || QFile::exists(m_settings.rebootRequired);
}

void HXUpgrader::run()
{
    m_suspendArmed = false;
    queueLoadFrom(m_settings.queueFile(), m_queueMutex, m_queue);
    while (!m_stopping) {
        preinstalling();
        m_step = StepParked;
        suspend();
        if (m_stopping)
            break;
        upgradePass();
    }
    updateProgress(StepIdle, 0);
}

bool HXUpgrader::waitWhileAnotherExecuting()
{
    bool waited = false;
    while (!m_stopping && anotherExecuting()) {
        waited = true;
        m_step = StepWaitingForOther;
        // Sleeps in short slices so that stopping the engine is not held up.
        for (int slept = 0; slept < AnotherBusyPause && !m_stopping; slept += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return waited;
}

void HXUpgrader::saveQueueFile(const QJsonArray &records) const
{
    YB2File::saveJson(m_settings.queueFile(), records, false);
}

void HXUpgrader::upgradePass()
{
    m_step = StepWaitingForOther;
    waitWhileAnotherExecuting();
    if (m_stopping)
        return;
    bool succeeded = false;
    // Taken now: a request accepted while this pass finishes brings its own path
    // for the pass after.
    QString historyFile;
    {
        std::lock_guard<std::mutex> lock(m_packageMutex);
        historyFile = m_historyFile;
    }
    m_reboot = QFile::exists(m_settings.rebootRequired);
    YB2TRACE(QStringLiteral("run"), QStringLiteral("upgrade pass"));

    queueUpdateStep(StepRepairing);
    aptRepair();

    const QString specialUrl = toString(YB2File::readJsonObject(m_settings.editionFile).value(QStringLiteral("special")));
    QJsonObject description;
    if (!specialUrl.isEmpty())
        curlHttpGet(description, specialUrl, 30);
    const bool trustedRules = QUrl(specialUrl).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;

    updateProgress(StepListing, 0);
    const QList<QJsonObject> upgradables = aptUpgradables();
    QJsonArray records;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue = upgradables;
        for (const QJsonObject &record : upgradables)
            records.append(record);
    }
    saveQueueFile(records);
    const QJsonObject special = description.value(QStringLiteral("special")).toObject();

    updateProgress(StepInstalling, 0);
    YB2TRACE(QStringLiteral("upgradeObject"), description);
    m_packageTotal = upgradables.size();

    while (!m_stopping) {
        QJsonObject record;
        const int index = queuePrepare(record, m_queueMutex, m_queue);
        m_queueIndex = index;
        if (index < 0)
            break;
        const QString package = toString(record.value(QStringLiteral("package")));
        const QString version = toString(record.value(QStringLiteral("version")));
        YB2TRACE(QStringLiteral("package"), package);
        QJsonObject result;
        bool counted = false;
        const bool allowed = specialPackageIf(special, package, version);
        if (allowed) {
            QString status;
            QString installed;
            if (dpkgStatus(package, status, installed) && status == QLatin1String("ii") && installed == version) {
                result = QJsonObject{{QStringLiteral("package"), package}, {QStringLiteral("action"), ActionUpgrade},
                                     {QStringLiteral("times"), 0},           {QStringLiteral("oldstatus"), status},
                                     {QStringLiteral("oldversion"), version}, {QStringLiteral("newstatus"), status},
                                     {QStringLiteral("newversion"), version}};
                counted = true;
            } else {
                // The previous package's rate must not show under this name.
                m_rate = 0;
                setCurrentPackage(package);
                const bool waited = waitWhileAnotherExecuting();
                updateProgress(StepInstalling, 0);
                // dpkg takes a while to list a package on a full system, and
                // what it said a moment ago still holds unless the other
                // installer has been at work meanwhile.
                counted = waited ? aptExecute(result, package, ActionUpgrade)
                                 : aptExecute(result, package, ActionUpgrade, status, installed);
                // apt configures again every package an earlier command left
                // unfinished, and fails with it: that failure is not this package's
                // when its own upgrade went through.
                counted = counted
                    || (result.value(QStringLiteral("newstatus")).toString() == QLatin1String("ii")
                        && result.value(QStringLiteral("newversion")).toString() == version);
                if (QFile::exists(m_settings.rebootRequired))
                    m_reboot = true;
                const bool nowInstalled =
                    counted && result.value(QStringLiteral("newstatus")).toString() == QLatin1String("ii");
                {
                    // aptExecute has stamped its progress into the queued record.
                    std::lock_guard<std::mutex> lock(m_queueMutex);
                    record = m_queue.value(index, record);
                }
                record.insert(QStringLiteral("installed"), nowInstalled ? 1 : 0);
                if (!nowInstalled) {
                    record.remove(QStringLiteral("rate"));
                    record.insert(QStringLiteral("exec"), 15);
                }
                YB2TRACE(QStringLiteral("installed"), nowInstalled);
                if (nowInstalled && trustedRules)
                    specialTrigger(special, package);
                succeeded = succeeded || counted;
            }
        }

        QJsonArray rest;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (index < m_queue.size())
                m_queue[index] = record;
            for (int later = index + 1; later < m_queue.size(); ++later)
                rest.append(m_queue.at(later));
        }
        saveQueueFile(rest);
        if (allowed)
            emit executed(package, ActionUpgrade, counted ? 0 : ErrFailed, result);
    }

    updateProgress(StepFinishing, 0);
    if (succeeded) {
        if (!historyFile.isEmpty())
            YB2File::saveText(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")), historyFile,
                              QStringLiteral("UTF8"));
        setCurrentPackage(QString());
    }
    if (m_stopping)
        return;
    cleanUp();
}

void HXUpgrader::cleanUp()
{
    m_queueIndex = -1;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.clear();
    }
    QFile::remove(m_settings.queueFile());

    YB2Process::Options unlimited;
    unlimited.finishTimeout = -1;
    YB2Process::run(QStringLiteral("apt"), {QStringLiteral("-y"), QStringLiteral("clean")}, unlimited);
    YB2Process::run(QStringLiteral("apt"), {QStringLiteral("-y"), QStringLiteral("autoclean")}, unlimited);
    const QDir archives(m_settings.archivesDir);
    for (const QString &deb : archives.entryList({QStringLiteral("*.deb")}, QDir::Files | QDir::Hidden))
        QFile::remove(archives.filePath(deb));
    YB2Process::Options twentyMinutes;
    twentyMinutes.finishTimeout = 1200000;
    YB2Process::run(QStringLiteral("apt"), {QStringLiteral("autoremove"), QStringLiteral("-y")}, twentyMinutes);

    updateProgress(StepDone, 0);
    m_suspendArmed = false;
}
