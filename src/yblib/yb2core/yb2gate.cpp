#include "yb2gate.h"

void YB2Gate::open()
{
    // A queue opens its gate on every element, and its waiter closes the gate
    // only before it checks its condition: an open that finds the gate open
    // comes before that close, so the check sees what the opener did before.
    if (m_isOpen.load())
        return;
    // Notifying under the lock keeps the condition variable alive for the call:
    // a woken waiter may go on to destroy the object that owns this gate.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isOpen = true;
    m_opened.notify_all();
}

void YB2Gate::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_isOpen = false;
}

void YB2Gate::wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_opened.wait(lock, [this] { return m_isOpen.load(); });
}
