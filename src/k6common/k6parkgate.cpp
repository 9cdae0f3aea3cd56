/*
 * Blocks a worker on a condition variable and releases it through a small state machine whose
 * changes are all made under one mutex.
 */
#include "k6parkgate.h"

void K6ParkGate::park(const std::function<void()> &onParked)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    switch (m_state.load()) {
    case State::Parked:
    case State::Stopping:
        return;
    case State::Deferred:
        m_state = State::Open;
        return;
    case State::Open:
        break;
    }
    m_state = State::Parked;
    if (onParked)
        onParked();
    // Waiting gives up the mutex, so that resume() and stop() can take it; the predicate sends a
    // spurious wakeup back to waiting.
    m_wake.wait(lock, [this] { return m_state != State::Parked; });
}

void K6ParkGate::resume()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Parked)
        return;
    m_state = State::Open;
    m_wake.notify_all();
}

void K6ParkGate::resumeOrDefer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::Open) {
        m_state = State::Deferred;
    } else if (m_state == State::Parked) {
        m_state = State::Open;
        m_wake.notify_all();
    }
}

void K6ParkGate::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = State::Stopping;
    m_wake.notify_all();
}

bool K6ParkGate::whileParked(const std::function<void()> &action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state != State::Parked)
        return false;
    // Runs with the mutex held, so action must not call a method of this gate that locks it.
    action();
    return true;
}
