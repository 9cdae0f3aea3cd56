/*
 * Keeps an ordered list of package records behind a mutex, with the position of the one being
 * worked on in an atomic beside it. prepare() hands out a record and makes it current, the update
 * methods report its progress, and finish() notes the outcome. Progress reports leave a record in
 * StepDone done until reopen() clears it. File access happens outside the lock, so a slow disk
 * does not hold up other threads.
 */
#include "k6workqueue.h"

#include "hxprotocol.h"

#include "yb2core/yb2file.h"

#include <QJsonArray>

bool K6WorkQueue::loadFrom(const QString &fileName)
{
    const QJsonArray loaded = YB2File::readJsonArray(fileName);
    if (loaded.isEmpty())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const QJsonValue &value : loaded) {
        K6QueueRecord record = K6QueueRecord::fromJson(value.toObject());
        record.step = 0;
        m_records.append(record);
    }
    return true;
}

bool K6WorkQueue::saveAfter(const QString &fileName, int index) const
{
    QJsonArray rest;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Index 2 of five records saves 3 and 4; -1 saves all.
        for (int later = index + 1; later < m_records.size(); ++later)
            rest.append(m_records.at(later).toJson());
    }
    return YB2File::saveJson(fileName, rest, false);
}

void K6WorkQueue::replace(const QList<K6QueueRecord> &records)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The current index is not touched and may lie past the end of the new list; methods that use
    // it check the range.
    m_records = records;
}

void K6WorkQueue::clear()
{
    m_currentIndex = -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

QList<K6QueueRecord> K6WorkQueue::records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

int K6WorkQueue::prepare(K6QueueRecord &record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int found = -1;
    for (int index = 0; index < m_records.size() && found < 0; ++index) {
        K6QueueRecord &candidate = m_records[index];
        // A record without exec counts as waiting.
        if (candidate.exec.value_or(HXProtocol::ExecWaiting) >= 1)
            continue;
        candidate.exec = HXProtocol::ExecHandedOut;
        candidate.rate = 0;
        // Copied after the marking, so the caller sees the new exec and the zero rate.
        record = candidate;
        found = index;
    }
    // Set under the same lock as the record, so currentRate() cannot pair the new index with the
    // old rate.
    m_currentIndex = found;
    return found;
}

void K6WorkQueue::cancel(const QString &package)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Backwards, so that a removal does not shift records still to be looked at. A missing action
    // counts as 0.
    for (int index = m_records.size() - 1; index >= 0; --index) {
        const K6QueueRecord &record = m_records.at(index);
        if (record.packageName() == package && record.action.value_or(0) == 0)
            m_records.removeAt(index);
    }
}

void K6WorkQueue::updateStep(int step)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (K6QueueRecord &record : m_records) {
        if (record.state.value_or(HXProtocol::StepIdle) != HXProtocol::StepDone)
            record.state = step;
    }
}

template <typename F>
void K6WorkQueue::updateCurrentRecord(F f)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read once, as setCurrentIndex() can change it without the lock between the check and the
    // access. f runs with the mutex held and must not call a method that locks it: std::mutex is
    // not recursive.
    const int index = m_currentIndex;
    if (index >= 0 && index < m_records.size())
        f(m_records[index]);
}

void K6WorkQueue::updateCurrent(int step, int rate)
{
    updateCurrentRecord([step, rate](K6QueueRecord &record) {
        // A late progress report must not turn a finished record back.
        if (record.state.value_or(HXProtocol::StepIdle) == HXProtocol::StepDone) {
            record.rate = 100;
        } else {
            record.state = step;
            record.rate = rate;
        }
    });
}

void K6WorkQueue::setCurrentRate(int rate)
{
    // Unlike updateCurrent(), this writes the rate whatever the state.
    updateCurrentRecord([rate](K6QueueRecord &record) { record.rate = rate; });
}

int K6WorkQueue::currentRate(int &index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    index = m_currentIndex;
    return index >= 0 && index < m_records.size() ? m_records.at(index).rate.value_or(0) : 0;
}

void K6WorkQueue::markCurrentDone()
{
    updateCurrentRecord([](K6QueueRecord &record) {
        record.state = HXProtocol::StepDone;
        record.rate = 100;
    });
}

void K6WorkQueue::updateAt(int index, int step, int rate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= m_records.size())
        return;
    K6QueueRecord &record = m_records[index];
    if (record.state.value_or(HXProtocol::StepIdle) == HXProtocol::StepDone)
        return;
    record.state = step;
    record.rate = rate;
}

void K6WorkQueue::reopen(int index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= m_records.size())
        return;
    K6QueueRecord &record = m_records[index];
    // Clearing state lets updateAt() change the record again, and clearing exec lets prepare()
    // hand it out again.
    record.state.reset();
    record.rate.reset();
    record.installed.reset();
    record.exec.reset();
}

void K6WorkQueue::finish(int index, bool installed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= m_records.size())
        return;
    K6QueueRecord &record = m_records[index];
    record.installed = installed ? 1 : 0;
    // On success, state, rate and exec stay as the progress reports left them.
    if (!installed) {
        record.rate.reset();
        record.exec = HXProtocol::ExecFailed;
    }
}
