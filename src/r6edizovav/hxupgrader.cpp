#include "hxupgrader.h"

#include "yb2core/yb2file.h"
#include "yb2core/yb2localclient.h"
#include "yb2core/yb2utils.h"

using namespace HXProtocol;

HXUpgrader::HXUpgrader(QObject *parent)
    : K6Common(parent)
{
}

HXUpgrader::~HXUpgrader()
{
    m_scheduleActive = false;
    if (m_scheduleThread.joinable())
        m_scheduleThread.join();
    stopWorker();
    if (m_worker.joinable())
        m_worker.join();
}

bool HXUpgrader::start()
{
    activeSchedule(YB2File::readJsonObject(m_settings.scheduleFile));
    if (!m_worker.joinable()) {
        m_blockList.setFile(m_settings.cacheDir.absoluteFilePath(QStringLiteral("blocked.json")));
        m_worker = std::thread([this] { run(); });
    }
    return true;
}

bool HXUpgrader::aptUpgrade(const QString &historyFile, const QString &trigger, bool force)
{
    if (!suspended())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_packageMutex);
        m_historyFile = historyFile;
        m_trigger = trigger;
        m_force = force;
    }
    // At step 50 the worker is still cleaning up after a pass and has not parked:
    // the request is kept and starts the next pass as soon as it is done.
    resumeOrDefer();
    return true;
}

void HXUpgrader::queuedRemove(const QString &package)
{
    m_queue.cancel(package);
}

QJsonObject HXUpgrader::progress(bool)
{
    const int step = m_step;
    QJsonObject result{{QStringLiteral("reboot"), m_reboot ? 1 : 0}, {QStringLiteral("state"), step}};
    const int rate = m_rate;
    double overall = 0;
    if (suspended()) {
        result.insert(QStringLiteral("state"), StepParked);
    } else if (m_passProgress.running()) {
        // The record's own rate: the engine's still reads the last command's 100
        // for a moment after the next record is handed out.
        int index = -1;
        const int recordRate = m_queue.currentRate(index);
        overall = m_passProgress.rate(index, recordRate, step == StepDone, m_batchRate,
                                      step == StepDownloading ? rate : -1);
    } else if (step == StepDone) {
        overall = 100;
    } else if (step == StepDownloading) {
        overall = rate;
    } else if (m_packageTotal >= 1) {
        // Between waking and the first package the index is still -1; the values
        // are read at slightly different moments, so keep the sum in range.
        overall = qBound(double(m_batchRate), (m_queue.currentIndex() * 100.0 + rate) / m_packageTotal, 100.0);
    }
    result.insert(QStringLiteral("rate"), overall);
    m_passProgress.addTo(result, suspended());
    // The reason stays until the next upgrade pass; an undo pass in between is
    // no waiting.
    const QString deferred = m_deferral.reason();
    if (!deferred.isEmpty() && suspended())
        result.insert(QStringLiteral("deferred"), deferred);
    std::lock_guard<std::mutex> lock(m_packageMutex);
    if (!m_currentPackage.isEmpty()) {
        const int packageRate = m_rate;
        // The engine enters a step before it resets the rate for it, so a rate
        // read before the step belongs to that step or an earlier one. A pass
        // that has left the step read above shows no package in this reply
        // rather than the next step's rate under the package it has finished.
        if (m_step.load() == step) {
            result.insert(QStringLiteral("package"), m_currentPackage);
            result.insert(QStringLiteral("packagerate"), packageRate);
        }
    }
    return result;
}

void HXUpgrader::setCurrentPackage(const QString &package)
{
    std::lock_guard<std::mutex> lock(m_packageMutex);
    m_currentPackage = package;
}

void HXUpgrader::setCurrentPackage(const QString &package, int rate)
{
    // Under the same lock as the name: a poll between the two would show the
    // previous package's rate under this one's name.
    std::lock_guard<std::mutex> lock(m_packageMutex);
    m_currentPackage = package;
    m_rate = rate;
}
