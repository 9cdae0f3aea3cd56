#ifndef HXREFUSALLIMITER_H
#define HXREFUSALLIMITER_H

#include <QHash>
#include <QPair>
#include <QString>

#include <chrono>
#include <mutex>

// Which refused requests reach the event log: the first of each uid and command
// within a minute, so that a peer sending refused requests as fast as it can
// neither floods the log nor grows this record. Any thread may ask.
class HXRefusalLimiter
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds Window{60};

    // True when the refusal of cmd to uid at now is to be logged.
    bool admit(qint64 uid, const QString &cmd, Clock::time_point now);

private:
    std::mutex m_mutex;
    // When each refusal still within its window was logged; entries older than
    // the window are dropped at most one window after they expire, so the
    // record holds no more than two windows' worth of peers and commands.
    QHash<QPair<qint64, QString>, Clock::time_point> m_logged; // guarded by m_mutex
    Clock::time_point m_pruned;                                // guarded by m_mutex
};

#endif
