#ifndef COUNTINGROUTER_H
#define COUNTINGROUTER_H

#include "yb2core/yb2todorouter.h"

#include <QJsonObject>
#include <QThread>

#include <atomic>

// A router with a few commands that record how often they ran.
class CountingRouter : public YB2TodoRouter
{
    Q_OBJECT
public:
    int pings = 0;
    int otherCalls = 0;
    std::atomic<int> bigs{0};
    std::atomic<int> slowRunning{0};
    std::atomic<int> mostSlowRunning{0};
    std::atomic<int> slowsDone{0};

    bool runsLong(const YB2RpcPacket &request) override { return request.object.value("cmd") == "slow"; }

public slots:
    void ping(YB2RpcPacket *retObject, YB2RpcPacket cmdObject)
    {
        ++pings;
        retObject->object.insert("results", QJsonObject{{"echo", cmdObject.object.value("params")}});
        retObject->object.insert("err", 0);
    }
    // A command that answers nothing: the reply goes out as a keep-alive.
    void silent(YB2RpcPacket *, YB2RpcPacket) {}
    // A slot with another parameter list is not a command.
    void other(int) { ++otherCalls; }
    void big(YB2RpcPacket *retObject, YB2RpcPacket)
    {
        ++bigs;
        retObject->object.insert("results", QString(64 * 1024, QLatin1Char('x')));
        retObject->object.insert("err", 0);
    }
    // Runs long: answered on a worker of the server, up to MaxWorkers at once.
    void slow(YB2RpcPacket *retObject, YB2RpcPacket)
    {
        const int now = ++slowRunning;
        int most = mostSlowRunning;
        while (now > most && !mostSlowRunning.compare_exchange_weak(most, now)) {
        }
        QThread::msleep(300);
        --slowRunning;
        ++slowsDone;
        retObject->object.insert("err", 0);
    }
};

#endif
