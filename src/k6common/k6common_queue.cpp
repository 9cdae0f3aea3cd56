#include "k6common.h"

#include "yb2core/yb2file.h"
#include "yb2core/yb2utils.h"

#include <QJsonArray>

using namespace HXProtocol;

bool K6Common::queueLoadFrom(const QString &fileName, std::mutex &mutex, QList<QJsonObject> &queue)
{
    const QJsonArray records = YB2File::readJsonArray(fileName);
    if (records.isEmpty())
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    for (const QJsonValue &value : records) {
        QJsonObject record = value.toObject();
        record.insert(QStringLiteral("step"), 0);
        queue.append(record);
    }
    return true;
}

int K6Common::queuePrepare(QJsonObject &record, std::mutex &mutex, QList<QJsonObject> &queue)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (int index = 0; index < queue.size(); ++index) {
        QJsonObject candidate = queue.at(index);
        if (toInt(candidate.value(QStringLiteral("exec"))) >= 1)
            continue;
        candidate.insert(QStringLiteral("exec"), 11);
        candidate.insert(QStringLiteral("rate"), 0);
        queue[index] = candidate;
        record = candidate;
        return index;
    }
    return -1;
}

void K6Common::queueUpdateStep(int step)
{
    m_step = step;
    std::lock_guard<std::mutex> lock(m_queueMutex);
    for (QJsonObject &record : m_queue) {
        if (toInt(record.value(QStringLiteral("state"))) != StepDone)
            record.insert(QStringLiteral("state"), step);
    }
}

void K6Common::preinstalling()
{
    const QStringList packages = m_settings.preinstall;
    for (const QString &name : packages) {
        QJsonObject result;
        const bool ok = aptExecute(result, name, ActionUpgrade);
        emit executed(name, ActionUpgrade, ok ? 0 : ErrFailed, result);
    }
}

void K6Common::suspend()
{
    bool open = false;
    if (!m_suspendArmed.compare_exchange_strong(open, true))
        return;
    std::unique_lock<std::mutex> lock(m_suspendMutex);
    if (m_resumeDeferred || m_stopping) {
        m_resumeDeferred = false;
        m_suspendArmed = false;
        return;
    }
    m_parked = true;
    emit parked();
    // A resume() between closing the gate and here has cleared m_suspendArmed
    // already, so the wait ends at once.
    m_suspendWake.wait(lock, [this] { return !m_suspendArmed || m_stopping; });
    m_parked = false;
}

void K6Common::resume()
{
    std::lock_guard<std::mutex> lock(m_suspendMutex);
    bool closed = true;
    if (!m_suspendArmed.compare_exchange_strong(closed, false))
        return;
    m_parked = false;
    m_suspendWake.notify_all();
}

void K6Common::resumeOrDefer()
{
    std::lock_guard<std::mutex> lock(m_suspendMutex);
    bool closed = true;
    if (!m_suspendArmed.compare_exchange_strong(closed, false)) {
        m_resumeDeferred = true;
        return;
    }
    m_parked = false;
    m_suspendWake.notify_all();
}

void K6Common::stopWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_suspendMutex);
        m_stopping = true;
    }
    m_suspendWake.notify_all();
}

int K6Common::step(bool &parked) const
{
    parked = m_parked;
    return m_step;
}

bool K6Common::suspended() const
{
    return m_parked || m_step == StepFinishing;
}

bool K6Common::whileParked(const std::function<void()> &action)
{
    std::lock_guard<std::mutex> lock(m_suspendMutex);
    if (!m_parked || m_stopping)
        return false;
    action();
    return true;
}
