#include "testengine.h"

#include "yb2core/yb2file.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

QJsonObject record(const char *package, QJsonObject extra = {})
{
    extra.insert("package", package);
    return extra;
}

bool waitFor(const std::function<bool()> &condition)
{
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(K6Queue, LoadFromFile)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("upgrades.json");
    const struct
    {
        const char *name;
        QByteArray content; // empty: no file
        QList<QJsonObject> expected;
    } cases[] = {
        {"missing file", QByteArray(), {}},
        {"object instead of array", R"({"package":"a"})", {}},
        {"empty array", "[]", {}},
        {"broken JSON", R"([{"package":)", {}},
        {"records get step 0", R"([{"package":"a","step":7,"exec":15},{"package":"b"}])",
         {QJsonObject{{"package", "a"}, {"step", 0}, {"exec", 15}}, QJsonObject{{"package", "b"}, {"step", 0}}}},
        {"non-objects become bare records", R"([5,"x"])", {QJsonObject{{"step", 0}}, QJsonObject{{"step", 0}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(file);
        if (!c.content.isEmpty()) {
            ASSERT_TRUE(YB2File::saveBinary(c.content, file));
        }
        std::mutex mutex;
        QList<QJsonObject> queue{record("kept")};
        EXPECT_EQ(K6Common::queueLoadFrom(file, mutex, queue), !c.expected.isEmpty());
        EXPECT_EQ(queue, QList<QJsonObject>{record("kept")} + c.expected);
    }

    // Loading twice appends twice.
    ASSERT_TRUE(YB2File::saveBinary(R"([{"package":"a"}])", file));
    std::mutex mutex;
    QList<QJsonObject> queue;
    K6Common::queueLoadFrom(file, mutex, queue);
    K6Common::queueLoadFrom(file, mutex, queue);
    EXPECT_EQ(queue.size(), 2);
}

TEST(K6Queue, PrepareHandsOutWaitingRecordsInOrder)
{
    std::mutex mutex;
    QList<QJsonObject> queue{record("failed", {{"exec", 15}}), record("a"), record("b", {{"exec", 0}, {"rate", 40}}),
                             record("c", {{"exec", "-1"}})};
    QJsonObject out{{"untouched", 1}};
    EXPECT_EQ(K6Common::queuePrepare(out, mutex, queue), 1);
    EXPECT_EQ(out, record("a", {{"exec", 11}, {"rate", 0}}));
    EXPECT_EQ(K6Common::queuePrepare(out, mutex, queue), 2);
    EXPECT_EQ(out, record("b", {{"exec", 11}, {"rate", 0}}));
    EXPECT_EQ(K6Common::queuePrepare(out, mutex, queue), 3);
    EXPECT_EQ(K6Common::queuePrepare(out, mutex, queue), -1);
    EXPECT_EQ(out.value("package"), "c");
    EXPECT_EQ(queue.at(0), record("failed", {{"exec", 15}}));

    QList<QJsonObject> empty;
    EXPECT_EQ(K6Common::queuePrepare(out, mutex, empty), -1);
}

TEST(K6Queue, StepsAndProgressReachTheRecords)
{
    TestEngine engine;
    engine.m_queue = {record("a"), record("done", {{"state", 99}, {"rate", 100}}), record("b")};
    engine.queueUpdateStep(42);
    EXPECT_EQ(engine.m_step, 42);
    EXPECT_EQ(engine.queue(), (QList<QJsonObject>{record("a", {{"state", 42}}), record("done", {{"state", 99}, {"rate", 100}}),
                                                  record("b", {{"state", 42}})}));

    // Without a current record only the fields move.
    engine.updateProgress(41, 7);
    EXPECT_EQ(engine.m_step, 41);
    EXPECT_EQ(engine.m_rate, 7);
    EXPECT_EQ(engine.queue().at(0), record("a", {{"state", 42}}));

    engine.m_queueIndex = 0;
    engine.updateProgress(11, 35);
    EXPECT_EQ(engine.queue().at(0), record("a", {{"state", 11}, {"rate", 35}}));

    // A record whose command succeeded keeps state 99 and shows 100.
    engine.m_queueIndex = 1;
    engine.updateProgress(42, 10);
    EXPECT_EQ(engine.queue().at(1), record("done", {{"state", 99}, {"rate", 100}}));

    engine.m_queueIndex = 9;
    engine.updateProgress(42, 10);
    EXPECT_EQ(engine.queue().size(), 3);
}

TEST(K6Queue, EmptyPreinstallEmitsNothing)
{
    TestEngine engine;
    int emitted = 0;
    QObject::connect(&engine, &K6Common::executed, [&emitted] { ++emitted; });
    engine.preinstalling();
    EXPECT_EQ(emitted, 0);
}

TEST(K6Suspension, GateParksAndReleasesTheWorker)
{
    TestEngine engine;
    bool parked = true;
    EXPECT_EQ(engine.step(parked), 0);
    EXPECT_FALSE(parked);
    EXPECT_FALSE(engine.suspended());

    // A resume while the gate is open is not remembered.
    engine.resume();
    std::atomic<int> passes{0};
    std::thread worker([&] {
        engine.suspend();
        ++passes;
        engine.suspend();
        ++passes;
    });
    ASSERT_TRUE(waitFor([&] { return engine.suspended(); }));
    EXPECT_EQ(passes, 0);
    engine.step(parked);
    EXPECT_TRUE(parked);

    // Another thread's suspend while the worker is parked returns at once.
    engine.suspend();
    EXPECT_EQ(passes, 0);

    engine.resume();
    ASSERT_TRUE(waitFor([&] { return passes == 1 && engine.suspended(); }));
    engine.resume();
    worker.join();
    EXPECT_EQ(passes, 2);
    EXPECT_FALSE(engine.suspended());

    // Step 50 counts as idle although nobody is parked.
    engine.m_step = 50;
    EXPECT_TRUE(engine.suspended());
}

TEST(K6Suspension, WhileParkedHoldsTheWorkerAtTheGate)
{
    TestEngine engine;
    std::atomic<int> parkings{0};
    QObject::connect(&engine, &K6Common::parked, [&parkings] { ++parkings; });
    bool ran = false;
    EXPECT_FALSE(engine.whileParked([&ran] { ran = true; }));
    EXPECT_FALSE(ran);

    std::atomic<bool> passMayEnd{false};
    std::atomic<int> passes{0};
    std::thread worker([&] {
        engine.suspend();
        ++passes;
        while (!passMayEnd) {
            std::this_thread::yield();
        }
        engine.suspend();
    });
    ASSERT_TRUE(waitFor([&] { return parkings == 1; }));

    // A request made while the action runs waits for it: the worker is still
    // parked when the action ends.
    std::atomic<bool> requested{false};
    std::thread requester;
    EXPECT_TRUE(engine.whileParked([&] {
        requester = std::thread([&] {
            engine.resume();
            requested = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(requested);
        EXPECT_EQ(passes, 0);
    }));
    requester.join();
    ASSERT_TRUE(waitFor([&] { return passes == 1; }));

    // In a pass the action does not run.
    EXPECT_FALSE(engine.whileParked([&ran] { ran = true; }));
    EXPECT_FALSE(ran);

    passMayEnd = true;
    ASSERT_TRUE(waitFor([&] { return parkings == 2; }));
    EXPECT_TRUE(engine.whileParked([&ran] { ran = true; }));
    EXPECT_TRUE(ran);
    engine.resume();
    worker.join();
}

TEST(K6Suspension, TwoRequestersStartOnePass)
{
    // The worker parks, two threads ask for a pass at the same moment; exactly one
    // pass runs (a pass takes a while) and the worker parks again.
    for (int round = 0; round < 50; ++round) {
        TestEngine engine;
        std::atomic<int> runs{0};
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            engine.suspend();
            while (!stop) {
                ++runs;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                engine.suspend();
            }
        });
        ASSERT_TRUE(waitFor([&] { return engine.suspended(); }));
        std::atomic<int> ready{0};
        auto requester = [&] {
            ++ready;
            while (ready < 2) {
            }
            engine.resume();
        };
        std::thread first(requester);
        std::thread second(requester);
        first.join();
        second.join();
        ASSERT_TRUE(waitFor([&] { return runs >= 1 && engine.suspended(); }));
        EXPECT_EQ(runs, 1);
        stop = true;
        engine.resume();
        worker.join();
    }
}

TEST(K6Queue, ConcurrentPrepareHandsOutEachRecordOnce)
{
    std::mutex mutex;
    QList<QJsonObject> queue;
    for (int i = 0; i < 400; ++i)
        queue.append(QJsonObject{{"package", QString::number(i)}});
    std::atomic<int> handedOut{0};
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            QJsonObject out;
            int index = 0;
            while ((index = K6Common::queuePrepare(out, mutex, queue)) >= 0) {
                seen[size_t(t)].push_back(index);
                ++handedOut;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(handedOut, 400);
    std::vector<bool> once(400, false);
    for (const auto &indices : seen) {
        for (int index : indices) {
            EXPECT_FALSE(once[size_t(index)]);
            once[size_t(index)] = true;
        }
    }
}
