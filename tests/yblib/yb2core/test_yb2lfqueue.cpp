#include "yb2core/yb2lfqueue.h"

#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace {

constexpr int Producers = 4;
constexpr int Total = 100000;
constexpr int PerProducer = Total / Producers;

// A thread that is meant to block gets this long to do otherwise; a slow machine
// can only make the check miss a fault, never report a false one.
constexpr std::chrono::milliseconds Settle(50);

struct Flow {
    const char *name;
    bool waiting; // waitAdd and waitTake instead of add and take
    int capacity;
};

void PrintTo(const Flow &flow, std::ostream *os)
{
    *os << flow.name;
}

class YB2LFQueueFlow : public testing::TestWithParam<Flow>
{
};

// Producer p adds p * PerProducer + 0, 1, 2 ... in this order, so the consumer can
// tell each element's producer and its place in that producer's sequence.
TEST_P(YB2LFQueueFlow, eachProducerArrivesOnceInItsOwnOrderAndMemoryShrinksBack)
{
    const Flow flow = GetParam();
    YB2LFQueue<int> queue(flow.capacity);

    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p) {
        producers.emplace_back([&queue, &flow, p] {
            for (int i = 0; i < PerProducer; ++i) {
                if (flow.waiting)
                    queue.waitAdd(p * PerProducer + i);
                else
                    queue.add(p * PerProducer + i);
            }
        });
    }
    // Closed only after every producer is done, so a consumer that finds the queue
    // closed and empty has seen everything. The waiting consumer stops by count
    // instead: a close would rescue it from a lost wake-up that the test must see.
    std::thread closer([&producers, &queue, &flow] {
        for (std::thread &producer : producers)
            producer.join();
        if (!flow.waiting)
            queue.close();
    });

    std::vector<int> expected(Producers, 0);
    int received = 0;
    int misplaced = 0;
    const auto receive = [&](int value) {
        ++received;
        const int producer = value / PerProducer;
        if (value < 0 || producer >= Producers || value % PerProducer != expected[producer]) {
            ++misplaced;
            return;
        }
        ++expected[producer];
    };
    int value = -1;
    if (flow.waiting) {
        while (received < Total && queue.waitTake(value))
            receive(value);
    } else {
        for (;;) {
            const bool wasClosed = queue.isClosed();
            if (queue.take(value))
                receive(value);
            else if (wasClosed)
                break;
            else
                std::this_thread::yield();
        }
    }
    closer.join();
    if (flow.waiting) {
        queue.close();
        EXPECT_FALSE(queue.waitTake(value));
    }

    EXPECT_EQ(received, Total);
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(expected, std::vector<int>(Producers, PerProducer));
    EXPECT_EQ(queue.count(), 0);
    // The last take ran with no producer left, so nothing retired was still guarded.
    EXPECT_EQ(queue.nodeCount(), 1u);
}

// Capacity 1 keeps every producer but one waiting at the not-full gate most of the
// time: a wake-up lost among them leaves the test hanging.
INSTANTIATE_TEST_SUITE_P(Flows, YB2LFQueueFlow,
                         testing::Values(Flow{"addAndTake", false, 10000}, Flow{"waitingCapacity1", true, 1},
                                         Flow{"waitingCapacity64", true, 64}),
                         [](const testing::TestParamInfo<Flow> &info) { return std::string(info.param.name); });

TEST(YB2LFQueue, takeOnEmptyReportsEmptyAndChangesNothing)
{
    YB2LFQueue<int> queue;
    int value = 42;
    EXPECT_FALSE(queue.take(value));
    EXPECT_EQ(value, 42);
    EXPECT_EQ(queue.count(), 0);
    EXPECT_EQ(queue.nodeCount(), 1u);

    // Emptied again after use, then used again: the list must still be whole.
    for (int round = 1; round <= 3; ++round) {
        queue.add(round);
        ASSERT_TRUE(queue.take(value));
        EXPECT_EQ(value, round);
        EXPECT_FALSE(queue.take(value));
        EXPECT_EQ(value, round);
        EXPECT_EQ(queue.count(), 0);
        EXPECT_EQ(queue.nodeCount(), 1u);
    }
}

// Whether elements pass one by one or pile up first, the queue ends at one node.
TEST(YB2LFQueue, memoryReturnsToOneNodeWhateverTheBatchSize)
{
    for (const int batch : {1, 8, 1000, Total}) {
        SCOPED_TRACE(batch);
        YB2LFQueue<int> queue;
        int next = 0;
        for (int added = 0; added < Total; added += batch) {
            for (int i = 0; i < batch; ++i)
                queue.add(added + i);
            EXPECT_EQ(queue.count(), batch);
            int value = -1;
            for (int i = 0; i < batch; ++i) {
                ASSERT_TRUE(queue.take(value));
                ASSERT_EQ(value, next++);
            }
        }
        EXPECT_EQ(queue.count(), 0);
        EXPECT_EQ(queue.nodeCount(), 1u);
    }
}

struct Bounded {
    const char *name;
    int capacity;
    std::function<std::unique_ptr<YB2LFQueue<int>>()> make;
};

TEST(YB2LFQueue, waitAddBlocksAtCapacityUntilTheConsumerTakes)
{
    const Bounded cases[] = {
        {"small", 2, [] { return std::make_unique<YB2LFQueue<int>>(2); }},
        {"default", 10000, [] { return std::make_unique<YB2LFQueue<int>>(); }},
    };
    for (const Bounded &bounded : cases) {
        SCOPED_TRACE(bounded.name);
        const std::unique_ptr<YB2LFQueue<int>> queue = bounded.make();
        for (int i = 0; i < bounded.capacity; ++i)
            queue->add(i);

        std::atomic<bool> added{false};
        std::thread producer([&] {
            queue->waitAdd(-1);
            added = true;
        });
        std::this_thread::sleep_for(Settle);
        EXPECT_FALSE(added);
        EXPECT_EQ(queue->count(), bounded.capacity);

        int value = -1;
        ASSERT_TRUE(queue->waitTake(value));
        EXPECT_EQ(value, 0);
        producer.join();
        EXPECT_TRUE(added);
        EXPECT_EQ(queue->count(), bounded.capacity);

        int last = -2;
        while (queue->take(value))
            last = value;
        EXPECT_EQ(last, -1);
    }
}

TEST(YB2LFQueue, closeReleasesAWaitingConsumerAndAWaitingProducer)
{
    YB2LFQueue<int> empty;
    std::atomic<bool> consumerBack{false};
    bool took = true;
    std::thread consumer([&] {
        int value = 0;
        took = empty.waitTake(value);
        consumerBack = true;
    });

    YB2LFQueue<int> full(1);
    full.add(1);
    std::atomic<bool> producerBack{false};
    std::thread producer([&] {
        full.waitAdd(2);
        producerBack = true;
    });

    std::this_thread::sleep_for(Settle);
    EXPECT_FALSE(consumerBack);
    EXPECT_FALSE(producerBack);

    empty.close();
    full.close();
    consumer.join();
    producer.join();
    EXPECT_FALSE(took);
    EXPECT_TRUE(empty.isClosed());

    // A closed queue still hands out what it holds, the released producer's element
    // included, and only then reports the end.
    int value = 0;
    ASSERT_TRUE(full.waitTake(value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(full.waitTake(value));
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(full.waitTake(value));
}

// Values that own heap memory: whatever passes through and whatever is left at
// destruction must be released with its node (the leak checker watches this).
template <typename T>
T makeValue(int n);

template <>
QString makeValue<QString>(int n)
{
    return QString::number(n).repeated(40);
}

template <>
QJsonObject makeValue<QJsonObject>(int n)
{
    return QJsonObject{{QStringLiteral("n"), n}, {QStringLiteral("text"), makeValue<QString>(n)}};
}

template <typename T>
class YB2LFQueueValues : public testing::Test
{
};

using HeapValues = testing::Types<QString, QJsonObject>;
TYPED_TEST_SUITE(YB2LFQueueValues, HeapValues);

TYPED_TEST(YB2LFQueueValues, valuesPassThroughAndLeftoversAreReleased)
{
    YB2LFQueue<TypeParam> queue;
    for (int n = 0; n < 200; ++n)
        queue.add(makeValue<TypeParam>(n));
    TypeParam value;
    for (int n = 0; n < 100; ++n) {
        ASSERT_TRUE(queue.take(value));
        EXPECT_EQ(value, makeValue<TypeParam>(n));
    }
    EXPECT_EQ(queue.count(), 100);
}

} // namespace
