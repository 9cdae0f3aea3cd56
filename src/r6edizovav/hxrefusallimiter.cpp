/*
 * Remembers when each pair of uid and command was last admitted and turns down repeats until
 * Window has passed.
 */
#include "hxrefusallimiter.h"

bool HXRefusalLimiter::admit(qint64 uid, const QString &cmd, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (now - m_pruned >= Window) {
        for (auto it = m_logged.begin(); it != m_logged.end();)
            it = now - it.value() >= Window ? m_logged.erase(it) : std::next(it);
        m_pruned = now;
    }
    const QPair<qint64, QString> key(uid, cmd);
    const auto logged = m_logged.constFind(key);
    // Turning a repeat down keeps the old time: admitted at 0 s, refused at 59 s, admitted at 60
    // s.
    if (logged != m_logged.constEnd() && now - logged.value() < Window)
        return false;
    m_logged.insert(key, now);
    return true;
}
