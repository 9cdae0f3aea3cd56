/*
 * Hands queue calls on to m_queue and pause calls to m_gate, and runs the configured preinstall
 * packages one by one through aptExecute, announcing each with packageStarting and reporting it
 * with executed.
 */
#include "k6common.h"

using namespace HXProtocol;

bool K6Common::queueLoadFrom(const QString &fileName)
{
    return m_queue.loadFrom(fileName);
}

int K6Common::queuePrepare(K6QueueRecord &record)
{
    return m_queue.prepare(record);
}

void K6Common::queueUpdateStep(int step)
{
    m_step = step;
    m_queue.updateStep(step);
}

void K6Common::preinstalling()
{
    const QStringList packages = m_settings.preinstall;
    for (const QString &name : packages) {
        QJsonObject result;
        emit packageStarting(name, QString());
        const bool ok = aptExecute(result, name, ActionUpgrade);
        // A failure goes out as ErrFailed and the loop carries on with the next package.
        emit executed(name, ActionUpgrade, ok ? 0 : ErrFailed, result);
    }
}

void K6Common::suspend()
{
    m_gate.park([this] { emit parked(); });
}

void K6Common::resume()
{
    m_gate.resume();
}

void K6Common::resumeOrDefer()
{
    m_gate.resumeOrDefer();
}

int K6Common::step(bool &parked) const
{
    parked = m_gate.parked();
    return m_step;
}

bool K6Common::suspended() const
{
    // StepFinishing counts as suspended even while the gate is not parked.
    return m_gate.parked() || m_step == StepFinishing;
}

bool K6Common::whileParked(const std::function<void()> &action)
{
    return m_gate.whileParked(action);
}
