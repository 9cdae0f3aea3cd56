#ifndef WAITFOR_H
#define WAITFOR_H

#include <chrono>
#include <functional>
#include <thread>

// Polls the condition until it holds or the time is up; true when it held.
inline bool waitFor(const std::function<bool()> &condition, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

#endif
