#ifndef LATENCYPROBE_H
#define LATENCYPROBE_H

#include "rawrpcclient.h"

#include <QJsonObject>

#include <atomic>
#include <string>
#include <thread>

// Another client of a busy service: on a thread of its own it sends one request
// every 10 ms, each once the one before is answered, and keeps the longest wait
// for an answer.
class LatencyProbe
{
public:
    LatencyProbe() = default;
    ~LatencyProbe();
    LatencyProbe(const LatencyProbe &) = delete;
    LatencyProbe &operator=(const LatencyProbe &) = delete;

    // Connects and starts polling; false when the connection failed.
    bool start(const std::string &path, const QJsonObject &request);
    // Ends the polling and returns the longest round trip in ms; -1 when an
    // answer did not come within 10 s or was not a success.
    qint64 stop();
    int answered() const { return m_answered; }

private:
    void poll(const QByteArray &request);

    RawRpcClient m_client;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_answered{0};
    qint64 m_worstMs = 0; // written by the polling thread, read after it has ended
};

#endif
