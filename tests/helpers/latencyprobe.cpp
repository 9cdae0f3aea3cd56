/*
 * Times a service's answers over a connection of its own. start() connects and frames the request
 * on the caller's thread; from then on the client belongs to the polling thread, which stop()
 * joins before it reads the result.
 */
#include "latencyprobe.h"

#include <QElapsedTimer>
#include <QJsonValue>

#include <algorithm>
#include <chrono>

namespace {

constexpr int PollIntervalMs = 10;
constexpr int AnswerTimeoutMs = 10000;

} // namespace

LatencyProbe::~LatencyProbe()
{
    stop();
}

bool LatencyProbe::start(const std::string &path, const QJsonObject &request)
{
    if (!m_client.connectTo(path))
        return false;
    m_thread = std::thread([this, datagram = RawRpcClient::frame(request)] { poll(datagram); });
    return true;
}

qint64 LatencyProbe::stop()
{
    m_stopping = true;
    // The check allows a stop() without a start, and a second one from the destructor.
    if (m_thread.joinable())
        m_thread.join();
    return m_worstMs;
}

void LatencyProbe::poll(const QByteArray &request)
{
    while (!m_stopping) {
        QElapsedTimer timer;
        timer.start();
        QJsonObject reply;
        if (!m_client.sendBytes(request) || !m_client.readReply(&reply, AnswerTimeoutMs)
            || reply.value(QStringLiteral("err")) != QJsonValue(0)) {
            // One failure overrides any maximum measured so far.
            m_worstMs = -1;
            return;
        }
        m_worstMs = std::max(m_worstMs, timer.elapsed());
        ++m_answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(PollIntervalMs));
    }
}
