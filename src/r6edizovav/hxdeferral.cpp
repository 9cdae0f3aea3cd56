/*
 * Holds one deferral as a small state machine under a mutex. defer() opens a retry window or
 * continues it, due() tells the polling thread what to do, and clear() or giveUp() closes it. Only
 * a scheduled deferral sets m_retrying; an unscheduled one just leaves a reason. Callers pass the
 * time in, so no method reads the clock.
 */
#include "hxdeferral.h"

bool HXDeferral::defer(const QString &reason, bool scheduled, Clock::time_point now, std::chrono::seconds window,
                       std::chrono::seconds retry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool further = scheduled && m_retrying;
    m_reason = reason;
    m_lastReason = reason;
    if (scheduled) {
        // Only the first deferral fixes the window's end, so retries cannot push it back.
        if (!further) {
            m_retrying = true;
            // A window longer than the clock can count lasts for good.
            const bool counted = window < std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
            m_windowEnd = counted ? now + window : Clock::time_point::max();
        }
        m_retry = retry;
        m_nextTry = now + retry;
    }
    return !further;
}

void HXDeferral::passStarting()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reason.clear();
}

void HXDeferral::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reason.clear();
    m_retrying = false;
}

QString HXDeferral::reason() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reason;
}

HXDeferral::Due HXDeferral::due(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_retrying)
        return Due::Nothing;
    // Tested before the retry time: when both have come, giving up wins.
    if (now >= m_windowEnd)
        return Due::GiveUp;
    if (now < m_nextTry)
        return Due::Nothing;
    m_nextTry = now + m_retry;
    return Due::Retry;
}

bool HXDeferral::windowOver(Clock::time_point now) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_retrying && now >= m_windowEnd;
}

QString HXDeferral::giveUp()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_retrying)
        return QString();
    m_retrying = false;
    m_reason.clear();
    return m_lastReason;
}
