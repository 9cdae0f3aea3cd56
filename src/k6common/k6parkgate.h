#ifndef K6PARKGATE_H
#define K6PARKGATE_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

// Where the engine's worker parks between passes. Only the worker parks; any
// thread may let it go on. The state changes only under the one mutex, and is
// read without it so that a look at the worker never waits for an action of
// whileParked.
class K6ParkGate
{
public:
    enum class State {
        Open,     // the worker is not parked; a plain resume is not remembered
        Parked,   // the worker waits
        Deferred, // a request came while open: the next park returns at once
        Stopping, // the worker is released for good and parks no more
    };

    K6ParkGate() = default;
    K6ParkGate(const K6ParkGate &) = delete;
    K6ParkGate &operator=(const K6ParkGate &) = delete;

    // Parks the calling thread until resume(), resumeOrDefer() or stop();
    // onParked runs once the thread is parked, with the lock held. Returns at
    // once when another thread is parked already, a request was deferred, or
    // the gate is stopping.
    void park(const std::function<void()> &onParked);
    void resume();
    // resume(), but when nobody is parked the request is kept for the next park.
    void resumeOrDefer();
    void stop();
    // Runs action while the worker is parked, holding it there until action
    // returns; false, without running it, when the worker is not parked.
    bool whileParked(const std::function<void()> &action);

    State state() const { return m_state; }
    bool parked() const { return m_state == State::Parked; }
    bool stopping() const { return m_state == State::Stopping; }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<State> m_state{State::Open}; // written under m_mutex
};

#endif
