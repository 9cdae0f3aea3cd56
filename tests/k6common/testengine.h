#ifndef TESTENGINE_H
#define TESTENGINE_H

#include "k6common/k6common.h"

// K6Common with the engine's parts left out and its state open to the tests.
class TestEngine : public K6Common
{
public:
    QJsonObject progress(bool) override { return {}; }
    void run() override {}

    using K6Common::m_clearLists;
    using K6Common::m_parked;
    using K6Common::m_queue;
    using K6Common::m_queueIndex;
    using K6Common::m_queueMutex;
    using K6Common::m_rate;
    using K6Common::m_step;

    QList<QJsonObject> queue()
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        return m_queue;
    }
};

#endif
