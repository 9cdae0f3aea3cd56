#ifndef YB2LFQUEUE_H
#define YB2LFQUEUE_H

#include "yb2gate.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

// A first-in first-out queue that any number of threads add to without a lock
// while one thread at a time takes from it: Michael and Scott's linked list with
// a dummy node at its head. The waiting forms bound the queue for producers that
// must not run ahead of their consumer, and let the consumer sleep while it is empty.
//
// Every atomic operation is sequentially consistent. The reclamation below needs
// it: a producer stores its hazard pointer and then loads tail again, and only a
// store-then-load order that all threads agree on lets the consumer's later scan
// see that hazard. Acquire and release alone would allow the load to pass the store.
template <typename T>
class YB2LFQueue
{
public:
    explicit YB2LFQueue(int capacity = 10000)
        : head(new Node)
        , tail(head.load())
        , capacity(capacity)
    {
    }

    // Elements not yet taken are discarded. Whoever may still wait at the gates
    // must have been stopped (close) and joined before.
    ~YB2LFQueue()
    {
        Node *node = head.load();
        while (node != nullptr) {
            Node *next = node->next.load();
            freeNode(node);
            node = next;
        }
        for (Node *old : retired)
            freeNode(old);
        HazardRecord *record = hazards.load();
        while (record != nullptr) {
            HazardRecord *next = record->next;
            delete record;
            record = next;
        }
        close();
    }

    YB2LFQueue(const YB2LFQueue &) = delete;
    YB2LFQueue &operator=(const YB2LFQueue &) = delete;

    // Lock-free; any number of threads at once.
    void add(const T &value)
    {
        Node *node = new Node(value);
        ++nodes;
        HazardRecord *hazard = acquireHazard();
        for (;;) {
            Node *last = tail.load();
            hazard->pointer.store(last);
            // Still the tail after the hazard is visible, so the consumer has not
            // retired it yet and its next scan will see the hazard: safe to read.
            if (tail.load() != last)
                continue;
            Node *next = last->next.load();
            if (tail.load() != last)
                continue;
            if (next != nullptr) {
                tail.compare_exchange_strong(last, next);
                continue;
            }
            Node *expected = nullptr;
            if (last->next.compare_exchange_strong(expected, node)) {
                tail.compare_exchange_strong(last, node);
                break;
            }
        }
        releaseHazard(hazard);
        ++elements;
    }

    // One consumer thread at a time. Returns false and changes nothing in the
    // list when the queue is empty.
    bool take(T &value)
    {
        for (;;) {
            Node *first = head.load();
            Node *last = tail.load();
            Node *next = first->next.load();
            if (first != head.load())
                continue;
            if (first == last) {
                if (next == nullptr) {
                    if (!retired.empty())
                        reclaim();
                    return false;
                }
                tail.compare_exchange_strong(last, next);
                continue;
            }
            // Only the consumer frees nodes, and next is still linked: no hazard needed.
            value = next->value;
            if (!head.compare_exchange_strong(first, next))
                continue;
            --elements;
            retire(first);
            return true;
        }
    }

    // Waits while the queue holds capacity elements or more, unless it is closed.
    void waitAdd(const T &value)
    {
        bool closedGate = false;
        while (elements.load() >= capacity && !closed.load()) {
            notFull.close();
            closedGate = true;
            if (elements.load() < capacity || closed.load())
                break;
            notFull.wait();
        }
        add(value);
        // Closing the gate may have swallowed an open meant for another waiting
        // producer; while there is room, open it again so that producer looks too.
        if (closedGate && elements.load() < capacity)
            notFull.open();
        notEmpty.open();
    }

    // Waits while the queue is empty; returns false once it is empty and closed.
    bool waitTake(T &value)
    {
        for (;;) {
            if (take(value)) {
                notFull.open();
                return true;
            }
            if (closed.load())
                return false;
            notEmpty.close();
            if (head.load()->next.load() == nullptr && !closed.load())
                notEmpty.wait();
        }
    }

    // For good: waiting threads are released and no thread waits again.
    void close()
    {
        closed.store(true);
        notEmpty.open();
        notFull.open();
    }

    bool isClosed() const { return closed.load(); }

    // Briefly off by one while an add or a take is under way.
    int count() const { return elements.load(); }

    // Nodes allocated by this queue: the dummy, the elements and the retired
    // nodes a producer may still read.
    std::size_t nodeCount() const { return nodes.load(); }

private:
    struct Node {
        Node() = default;
        explicit Node(const T &value)
            : value(value)
        {
        }
        std::atomic<Node *> next{nullptr};
        T value;
    };

    // One per producer that is inside add; records are reused, never freed
    // before the queue, so a scan can walk the list while producers come and go.
    struct HazardRecord {
        std::atomic<Node *> pointer{nullptr};
        std::atomic<bool> inUse{true};
        HazardRecord *next = nullptr; // set before the record is published, then fixed
    };

    HazardRecord *acquireHazard()
    {
        for (HazardRecord *record = hazards.load(); record != nullptr; record = record->next) {
            bool free = false;
            if (record->inUse.compare_exchange_strong(free, true))
                return record;
        }
        auto *record = new HazardRecord;
        HazardRecord *first = hazards.load();
        do {
            record->next = first;
        } while (!hazards.compare_exchange_weak(first, record));
        ++hazardCount;
        return record;
    }

    static void releaseHazard(HazardRecord *record)
    {
        record->pointer.store(nullptr);
        record->inUse.store(false);
    }

    // The old head has left the list, but a producer that read it as tail before
    // tail moved on may still read it. Its next pointer stays as it is (the retired
    // list is kept apart), so such a producer finds a successor, fails to link
    // behind it and retries from the current tail.
    void retire(Node *old)
    {
        retired.push_back(old);
        // Each hazard holds back at most one node, so a scan at twice their number
        // frees at least half the list. An emptied queue frees what it can at once.
        const std::size_t threshold = std::max<std::size_t>(MinScan, 2 * hazardCount.load());
        if (retired.size() >= threshold || head.load()->next.load() == nullptr)
            reclaim();
    }

    void reclaim()
    {
        std::vector<Node *> guarded;
        for (HazardRecord *record = hazards.load(); record != nullptr; record = record->next) {
            if (Node *node = record->pointer.load())
                guarded.push_back(node);
        }
        const std::less<Node *> before;
        std::sort(guarded.begin(), guarded.end(), before);
        const auto freed = std::partition(retired.begin(), retired.end(), [&](Node *node) {
            return std::binary_search(guarded.begin(), guarded.end(), node, before);
        });
        for (auto it = freed; it != retired.end(); ++it)
            freeNode(*it);
        retired.erase(freed, retired.end());
    }

    void freeNode(Node *node)
    {
        delete node;
        --nodes;
    }

    static constexpr std::size_t MinScan = 16;

    std::atomic<Node *> head;
    std::atomic<Node *> tail;
    std::atomic<int> elements{0};
    std::atomic<bool> closed{false};
    const int capacity;
    YB2Gate notEmpty;
    YB2Gate notFull;

    std::atomic<HazardRecord *> hazards{nullptr};
    std::atomic<std::size_t> hazardCount{0};
    std::vector<Node *> retired; // consumer side only
    std::atomic<std::size_t> nodes{1};
};

#endif
