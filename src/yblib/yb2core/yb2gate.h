#ifndef YB2GATE_H
#define YB2GATE_H

#include <atomic>
#include <condition_variable>
#include <mutex>

// A two-state signal: threads wait at it until another thread opens it, and it
// stays open until someone closes it again. A waiter that must not miss an open
// closes the gate first, then checks its condition, then waits: an open that
// comes after the close wakes it, and one that came before is seen by the check.
class YB2Gate
{
public:
    YB2Gate() = default;
    YB2Gate(const YB2Gate &) = delete;
    YB2Gate &operator=(const YB2Gate &) = delete;

    void open();
    void close();
    // Returns at once while the gate is open.
    void wait();

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    // Changed under the mutex; read without it by open(), which has nothing to
    // do while the gate stands open.
    std::atomic<bool> m_isOpen{false};
};

#endif
