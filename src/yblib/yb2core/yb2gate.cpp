#include "yb2gate.h"

void YB2Gate::open()
{
    // Notifying under the lock keeps the condition variable alive for the call:
    // a woken waiter may go on to destroy the object that owns this gate.
    std::lock_guard<std::mutex> lock(mutex);
    isOpen = true;
    opened.notify_all();
}

void YB2Gate::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    isOpen = false;
}

void YB2Gate::wait()
{
    std::unique_lock<std::mutex> lock(mutex);
    opened.wait(lock, [this] { return isOpen; });
}
