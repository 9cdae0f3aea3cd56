/*
 * Exercises the queue of package records and the gate that parks a worker thread between passes.
 * Queue tests fill it from JSON or a file, hand records out with prepare, change them through
 * finish, updateAt, reopen or the engine's progress calls, and compare the resulting JSON whole,
 * so a stray or lost key fails too. Suspension tests run real threads against the engine: a worker
 * parks in suspend, and resume from another thread lets it make one pass. They wait for the parked
 * state before resuming, since a resume at an open gate is lost. The last test drives the gate
 * class directly, with its deferred requests and its stop.
 */
#include "helpers/testengine.h"

#include "yb2core/yb2file.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The extra keys are taken by value, so the caller's object is untouched, and the package argument
// wins over a "package" key among them.
QJsonObject record(const char *package, QJsonObject extra = {})
{
    extra.insert("package", package);
    return extra;
}

// Polls up to 500 times, 10 ms apart, so it gives up after about 5 s and returns false rather than
// hanging the test. The condition is read while other threads run, so it must use atomics or
// locked calls.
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
        K6WorkQueue queue;
        // The record already in the queue shows that loading appends. It must come through without
        // a "step", as only loaded records get one.
        setQueueJson(queue, {record("kept")});
        // The result is true only when records were added: a valid but empty array gives false,
        // just like broken JSON.
        EXPECT_EQ(queue.loadFrom(file), !c.expected.isEmpty());
        EXPECT_EQ(queueJson(queue), QList<QJsonObject>{record("kept")} + c.expected);
    }

    // Loading twice appends twice.
    ASSERT_TRUE(YB2File::saveBinary(R"([{"package":"a"}])", file));
    K6WorkQueue queue;
    queue.loadFrom(file);
    queue.loadFrom(file);
    EXPECT_EQ(queue.records().size(), 2);
}

TEST(K6Queue, FileKeepsWhatItHeld)
{
    // Keys the engine does not know, and keys absent from a record, come back as
    // they were; only "step" is set on loading.
    QTemporaryDir dir;
    const QString file = dir.filePath("upgrades.json");
    const QJsonArray held{QJsonObject{{"package", "a"}, {"version", "1.1"}, {"action", 2}, {"exec", 15},
                                      {"state", 42}, {"installed", 0}, {"note", QJsonArray{1, "x"}}},
                          QJsonObject{{"package", "b"}, {"rate", 40}}};
    ASSERT_TRUE(YB2File::saveJson(file, held, false));
    K6WorkQueue queue;
    ASSERT_TRUE(queue.loadFrom(file));
    ASSERT_TRUE(queue.save(file));
    QJsonArray expected;
    for (const QJsonValue &value : held) {
        QJsonObject object = value.toObject();
        object.insert("step", 0);
        expected.append(object);
    }
    EXPECT_EQ(YB2File::readJsonArray(file), expected);
    // Index 0 is the last record to leave out, so of the two only the one at index 1 is written,
    // and the file's earlier content is replaced.
    ASSERT_TRUE(queue.saveAfter(file, 0));
    EXPECT_EQ(YB2File::readJsonArray(file), QJsonArray{expected.at(1)});
}

TEST(K6Queue, FinishMarksAFailedPackage)
{
    K6WorkQueue queue;
    setQueueJson(queue, {record("a"), record("b")});
    K6QueueRecord out;
    ASSERT_EQ(queue.prepare(out), 0);
    queue.finish(0, true);
    ASSERT_EQ(queue.prepare(out), 1);
    EXPECT_EQ(queue.currentIndex(), 1);
    queue.finish(1, false);
    // Index 5 lies beyond the two records and must change neither.
    queue.finish(5, false);
    // Success keeps exec at 11 and the rate, and adds installed 1. Failure sets exec to 15 and
    // installed to 0 and removes the rate that prepare had written.
    EXPECT_EQ(queueJson(queue), (QList<QJsonObject>{record("a", {{"exec", 11}, {"rate", 0}, {"installed", 1}}),
                                                   record("b", {{"exec", 15}, {"installed", 0}})}));
    EXPECT_EQ(queue.prepare(out), -1);
    EXPECT_EQ(queue.currentIndex(), -1);
}

TEST(K6Queue, PrepareHandsOutWaitingRecordsInOrder)
{
    K6WorkQueue queue;
    // A record waits when exec is absent, 0 or the string "-1"; the one with 15 is passed over, so
    // the first index handed out is 1.
    setQueueJson(queue, {record("failed", {{"exec", 15}}), record("a"), record("b", {{"exec", 0}, {"rate", 40}}),
                         record("c", {{"exec", "-1"}})});
    // The key set beforehand must be gone after prepare, which shows that the output record is
    // replaced whole and not merged into.
    K6QueueRecord out = K6QueueRecord::fromJson({{"untouched", 1}});
    EXPECT_EQ(queue.prepare(out), 1);
    EXPECT_EQ(out.toJson(), record("a", {{"exec", 11}, {"rate", 0}}));
    EXPECT_EQ(queue.prepare(out), 2);
    EXPECT_EQ(out.toJson(), record("b", {{"exec", 11}, {"rate", 0}}));
    EXPECT_EQ(queue.prepare(out), 3);
    EXPECT_EQ(queue.prepare(out), -1);
    // The prepare that returned -1 left the output alone, so it still holds the record handed out
    // last.
    EXPECT_EQ(out.packageName(), "c");
    EXPECT_EQ(queueJson(queue).at(0), record("failed", {{"exec", 15}}));

    K6WorkQueue empty;
    EXPECT_EQ(empty.prepare(out), -1);
}

TEST(K6Queue, TheCurrentRateIsTheHandedOutRecordsOwn)
{
    K6WorkQueue queue;
    setQueueJson(queue, {record("a", {{"rate", 100}}), record("b", {{"rate", 100}})});
    // Starting from 7 shows that currentRate writes -1 to the index when no record is current,
    // instead of leaving it unset.
    int index = 7;
    EXPECT_EQ(queue.currentRate(index), 0);
    EXPECT_EQ(index, -1);
    K6QueueRecord out;
    ASSERT_EQ(queue.prepare(out), 0);
    queue.setCurrentRate(100);
    ASSERT_EQ(queue.prepare(out), 1);
    // The last command's 100 belongs to the record before.
    EXPECT_EQ(queue.currentRate(index), 0);
    EXPECT_EQ(index, 1);
    queue.setCurrentRate(40);
    EXPECT_EQ(queue.currentRate(index), 40);
}

TEST(K6Queue, StepsAndProgressReachTheRecords)
{
    TestEngine engine;
    K6WorkQueue &queue = engine.workQueue();
    setQueueJson(queue, {record("a"), record("done", {{"state", 99}, {"rate", 100}}), record("b")});
    // The step goes to the waiting records at once, but the one with state 99 keeps its state.
    engine.queueUpdateStep(42);
    EXPECT_EQ(stepOf(engine), 42);
    EXPECT_EQ(queueJson(queue), (QList<QJsonObject>{record("a", {{"state", 42}}), record("done", {{"state", 99}, {"rate", 100}}),
                                                   record("b", {{"state", 42}})}));

    // Without a current record only the fields move.
    engine.updateProgress(41, 7);
    EXPECT_EQ(stepOf(engine), 41);
    EXPECT_EQ(engine.m_rate, 7);
    EXPECT_EQ(queueJson(queue).at(0), record("a", {{"state", 42}}));

    queue.setCurrentIndex(0);
    engine.updateProgress(11, 35);
    EXPECT_EQ(queueJson(queue).at(0), record("a", {{"state", 11}, {"rate", 35}}));

    // A record whose command succeeded keeps state 99 and shows 100.
    queue.setCurrentIndex(1);
    engine.updateProgress(42, 10);
    EXPECT_EQ(queueJson(queue).at(1), record("done", {{"state", 99}, {"rate", 100}}));

    // The index is past the three records; the update must neither add a record nor fail.
    queue.setCurrentIndex(9);
    engine.updateProgress(42, 10);
    EXPECT_EQ(queueJson(queue).size(), 3);
}

// One run for many packages stamps each record by its index, whichever is current.
TEST(K6Queue, ARecordIsUpdatedByItsIndex)
{
    TestEngine engine;
    K6WorkQueue &queue = engine.workQueue();
    setQueueJson(queue, {record("a"), record("b"), record("done", {{"state", 99}, {"rate", 100}})});
    queue.updateAt(1, 11, 30);
    queue.updateAt(0, 99, 100);
    queue.updateAt(2, 11, 5);
    queue.updateAt(3, 11, 5);
    queue.updateAt(-1, 11, 5);
    // Record 0 reached state 99 above, so this late update is ignored, and it stays at 99 and 100
    // rather than falling back to 11 and 50.
    queue.updateAt(0, 11, 50);
    EXPECT_EQ(queueJson(queue), (QList<QJsonObject>{record("a", {{"state", 99}, {"rate", 100}}),
                                                   record("b", {{"state", 11}, {"rate", 30}}),
                                                   record("done", {{"state", 99}, {"rate", 100}})}));
    EXPECT_EQ(queue.currentIndex(), -1);
}

// A run put back: its records wait again as listed, and the next prepare hands
// them out; out-of-range indices change nothing.
TEST(K6Queue, AReopenedRecordWaitsAgainAsListed)
{
    TestEngine engine;
    K6WorkQueue &queue = engine.workQueue();
    // The two records take different paths, one to success and one through a partial rate to
    // failure. Reopening must strip state, rate, exec and installed from both, but keep the listed
    // action.
    setQueueJson(queue, {record("a", {{"action", 1}}), record("b", {{"action", 1}})});
    queue.updateAt(0, 99, 100);
    queue.updateAt(1, 11, 40);
    queue.finish(1, false);
    queue.reopen(0);
    queue.reopen(1);
    queue.reopen(2);
    queue.reopen(-1);
    EXPECT_EQ(queueJson(queue), (QList<QJsonObject>{record("a", {{"action", 1}}), record("b", {{"action", 1}})}));
    K6QueueRecord prepared;
    EXPECT_EQ(queue.prepare(prepared), 0);
    EXPECT_EQ(prepared.packageName(), "a");
}

TEST(K6Queue, EmptyPreinstallEmitsNothing)
{
    TestEngine engine;
    int emitted = 0;
    // The lambda is called directly in the emitting thread, so the count is final once
    // preinstalling returns.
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
    // The worker parks twice and counts after each release, so the counter tells which of the two
    // parkings it is in.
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
    // Both conditions are needed: a count of 1 can be seen before the worker has parked again, and
    // a resume sent then would be lost, leaving join to wait forever.
    ASSERT_TRUE(waitFor([&] { return passes == 1 && engine.suspended(); }));
    engine.resume();
    worker.join();
    EXPECT_EQ(passes, 2);
    EXPECT_FALSE(engine.suspended());

    // Step 50 counts as idle although nobody is parked.
    engine.updateProgress(50, 0);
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

    // Keeps the worker inside its pass until the test has tried whileParked there; otherwise it
    // might already be parked again.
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
        // The request comes from a second thread because resume blocks until the action ends. That
        // thread is joined only after whileParked returns, as a join inside the action would
        // deadlock.
        requester = std::thread([&] {
            engine.resume();
            requested = true;
        });
        // Gives the requester time to get through if the gate did not hold it.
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
    // pass runs and the worker parks again. The pass lasts until both requests
    // are in, however late the scheduler lets the second one run.
    for (int round = 0; round < 50; ++round) {
        TestEngine engine;
        std::atomic<int> runs{0};
        std::atomic<bool> requested{false};
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            engine.suspend();
            while (!stop) {
                ++runs;
                while (!requested && !stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                engine.suspend();
            }
        });
        ASSERT_TRUE(waitFor([&] { return engine.suspended(); }));
        std::atomic<int> ready{0};
        // Each requester announces itself and spins until both are there, so that the two resume
        // calls fall as close together as possible.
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
        requested = true;
        ASSERT_TRUE(waitFor([&] { return runs >= 1 && engine.suspended(); }));
        EXPECT_EQ(runs, 1);
        // Stop must be set before the resume: the released worker then leaves its loop instead of
        // counting another run and parking again.
        stop = true;
        engine.resume();
        worker.join();
    }
}

TEST(K6Queue, ConcurrentPrepareHandsOutEachRecordOnce)
{
    K6WorkQueue queue;
    QList<QJsonObject> records;
    for (int i = 0; i < 400; ++i)
        records.append(QJsonObject{{"package", QString::number(i)}});
    setQueueJson(queue, records);
    std::atomic<int> handedOut{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread appends only to its own list, so no lock is
    // needed here.
    std::vector<std::vector<int>> seen(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            K6QueueRecord out;
            int index = 0;
            while ((index = queue.prepare(out)) >= 0) {
                seen[size_t(t)].push_back(index);
                ++handedOut;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    // 400 indices in total, together with no index seen twice below, mean that each of the 400
    // records went out exactly once.
    EXPECT_EQ(handedOut, 400);
    std::vector<bool> once(400, false);
    for (const auto &indices : seen) {
        for (int index : indices) {
            EXPECT_FALSE(once[size_t(index)]);
            once[size_t(index)] = true;
        }
    }
}

TEST(K6ParkGate, DeferredRequestAndStop)
{
    K6ParkGate gate;
    int parkings = 0;
    const auto counted = [&parkings] { ++parkings; };

    // A request while nobody is parked is kept, once.
    gate.resumeOrDefer();
    EXPECT_EQ(gate.state(), K6ParkGate::State::Deferred);
    gate.resumeOrDefer();
    gate.resume();
    EXPECT_EQ(gate.state(), K6ParkGate::State::Deferred);
    // Parking uses up the deferred request: it returns at once, without calling the callback, and
    // leaves the gate open.
    gate.park(counted);
    EXPECT_EQ(parkings, 0);
    EXPECT_EQ(gate.state(), K6ParkGate::State::Open);

    // Stopping releases a parked thread and every later park.
    std::thread worker([&] {
        gate.park(counted);
        gate.park(counted);
    });
    ASSERT_TRUE(waitFor([&] { return gate.parked(); }));
    gate.stop();
    worker.join();
    // Of the worker's two parks only the first called the callback; the second found the gate
    // stopped and returned at once.
    EXPECT_EQ(parkings, 1);
    EXPECT_TRUE(gate.stopping());
    // Stopping is final: neither kind of request brings the gate back to another state, and
    // whileParked refuses its action.
    gate.resumeOrDefer();
    gate.resume();
    EXPECT_TRUE(gate.stopping());
    EXPECT_FALSE(gate.whileParked([] {}));
}
