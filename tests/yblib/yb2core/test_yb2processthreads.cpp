#include "yb2core/yb2process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

// The engine runs apt on its own thread while the event loop's thread sleeps.
// Qt learns of a child's end from SIGCHLD, which the kernel may hand to any
// thread that does not block it: a run must still end, with the child's
// status and output, when the signal lands on another thread than the run's.
TEST(YB2ProcessThreads, ARunEndsWhenAnotherThreadTakesTheChildSignal)
{
    std::atomic<bool> finished{false};
    QList<YB2Process::Result> results;
    std::thread worker([&] {
        sigset_t childSignal;
        sigemptyset(&childSignal);
        sigaddset(&childSignal, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &childSignal, nullptr);
        for (int status = 0; status < 4; ++status)
            results.append(YB2Process::run(QStringLiteral("sh"),
                                           {QStringLiteral("-c"), QStringLiteral("echo run %1; exit %1").arg(status)}));
        finished = true;
    });
    while (!finished)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker.join();
    ASSERT_EQ(results.size(), 4);
    for (int status = 0; status < 4; ++status) {
        EXPECT_EQ(results.at(status).exitCode, status);
        EXPECT_EQ(results.at(status).output.trimmed(), QByteArray("run ") + QByteArray::number(status));
    }
}
