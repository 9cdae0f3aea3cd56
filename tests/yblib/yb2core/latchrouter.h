#ifndef LATCHROUTER_H
#define LATCHROUTER_H

#include "yb2core/yb2todorouter.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

// A router whose one command runs long and holds its worker until the test
// releases it, so that a test decides when the workers are busy and when free.
class LatchRouter : public YB2TodoRouter
{
    Q_OBJECT
public:
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    std::atomic<int> done{0};
    // Held requests decoded so far, each then handed to a worker; counted on
    // the server's thread.
    int decoded = 0;

    bool runsLong(const YB2RpcPacket &request) override
    {
        const bool held = request.object.value("cmd") == "held";
        decoded += held ? 1 : 0;
        return held;
    }

    // Lets every held request, running or still to come, return.
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_releasedChanged.notify_all();
    }

public slots:
    // Answers with its params once released.
    void held(YB2RpcPacket *retObject, YB2RpcPacket cmdObject)
    {
        const int now = ++running;
        int most = mostRunning;
        while (now > most && !mostRunning.compare_exchange_weak(most, now)) {
        }
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_releasedChanged.wait(lock, [this] { return m_released; });
        }
        retObject->object.insert("results", cmdObject.object.value("params"));
        retObject->object.insert("err", 0);
        --running;
        ++done;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_releasedChanged;
    bool m_released = false; // guarded by m_mutex
};

#endif
