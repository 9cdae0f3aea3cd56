#ifndef HXDEFERRAL_H
#define HXDEFERRAL_H

#include <QString>

#include <chrono>
#include <mutex>

// A pass the pre-flight checks put off: why, and for a scheduled one when it is
// tried again and when its moment is given up. The worker records each deferral
// and the schedule thread asks what is due; any thread may call.
class HXDeferral
{
public:
    using Clock = std::chrono::steady_clock;
    enum class Due { Nothing, Retry, GiveUp };

    // A pass deferred for reason at now. True when a deferral begins, false for
    // a further try of a scheduled one still in its window: the event log has
    // its row already.
    bool defer(const QString &reason, bool scheduled, Clock::time_point now, std::chrono::seconds window,
               std::chrono::seconds retry);
    // A pass starts: until it is deferred again there is no reason to show, but
    // a scheduled deferral keeps its window.
    void passStarting();
    // A pass got past the checks: nothing is put off any more.
    void clear();
    // Empty while no deferred pass waits.
    QString reason() const;
    // What the schedule thread does at now. A retry it is told of is not due
    // again before another retry interval, so a busy engine is not asked in a loop.
    Due due(Clock::time_point now);
    // A scheduled deferral is under way and its window has ended by now.
    bool windowOver(Clock::time_point now) const;
    // Ends the scheduled deferral; the reason it was last put off for. Empty,
    // and nothing changed, when none is under way: the schedule thread at the
    // window's end and a removal of the schedule may both come to end it.
    QString giveUp();

private:
    mutable std::mutex m_mutex;
    QString m_reason;         // guarded by m_mutex, like everything below
    QString m_lastReason;
    bool m_retrying = false;
    Clock::time_point m_nextTry;
    Clock::time_point m_windowEnd;
    std::chrono::seconds m_retry{0};
};

#endif
