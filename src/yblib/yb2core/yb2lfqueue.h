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
        : m_head(new Node)
        , m_tail(m_head.load())
        , m_capacity(capacity)
    {
    }

    // Elements not yet taken are discarded. Whoever may still wait at the gates
    // must have been stopped (close) and joined before.
    ~YB2LFQueue()
    {
        Node *node = m_head.load();
        while (node != nullptr) {
            Node *next = node->next.load();
            freeNode(node);
            node = next;
        }
        for (Node *old : m_retired)
            freeNode(old);
        HazardRecord *record = m_hazards.load();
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
        ++m_nodes;
        HazardRecord *hazard = acquireHazard();
        for (;;) {
            Node *last = m_tail.load();
            hazard->pointer.store(last);
            // Still the tail after the hazard is visible, so the consumer has not
            // retired it yet and its next scan will see the hazard: safe to read.
            if (m_tail.load() != last)
                continue;
            Node *next = last->next.load();
            if (m_tail.load() != last)
                continue;
            if (next != nullptr) {
                m_tail.compare_exchange_strong(last, next);
                continue;
            }
            Node *expected = nullptr;
            if (last->next.compare_exchange_strong(expected, node)) {
                m_tail.compare_exchange_strong(last, node);
                break;
            }
        }
        releaseHazard(hazard);
        ++m_elements;
    }

    // One consumer thread at a time. Returns false and changes nothing in the
    // list when the queue is empty.
    bool take(T &value)
    {
        for (;;) {
            Node *first = m_head.load();
            Node *last = m_tail.load();
            Node *next = first->next.load();
            if (first != m_head.load())
                continue;
            if (first == last) {
                if (next == nullptr) {
                    if (!m_retired.empty())
                        reclaim();
                    return false;
                }
                m_tail.compare_exchange_strong(last, next);
                continue;
            }
            // Only the consumer frees nodes, and next is still linked: no hazard needed.
            value = next->value;
            if (!m_head.compare_exchange_strong(first, next))
                continue;
            --m_elements;
            retire(first);
            return true;
        }
    }

    // Waits while the queue holds capacity elements or more, unless it is closed.
    void waitAdd(const T &value)
    {
        bool closedGate = false;
        while (m_elements.load() >= m_capacity && !m_closed.load()) {
            m_notFull.close();
            closedGate = true;
            if (m_elements.load() < m_capacity || m_closed.load())
                break;
            m_notFull.wait();
        }
        add(value);
        // Closing the gate may have swallowed an open meant for another waiting
        // producer; while there is room, open it again so that producer looks too.
        if (closedGate && m_elements.load() < m_capacity)
            m_notFull.open();
        m_notEmpty.open();
    }

    // Waits while the queue is empty; returns false once it is empty and closed.
    bool waitTake(T &value)
    {
        for (;;) {
            if (take(value)) {
                m_notFull.open();
                return true;
            }
            if (m_closed.load())
                return false;
            m_notEmpty.close();
            if (m_head.load()->next.load() == nullptr && !m_closed.load())
                m_notEmpty.wait();
        }
    }

    // For good: waiting threads are released and no thread waits again.
    void close()
    {
        m_closed.store(true);
        m_notEmpty.open();
        m_notFull.open();
    }

    bool isClosed() const { return m_closed.load(); }

    // Briefly off by one while an add or a take is under way.
    int count() const { return m_elements.load(); }

    // Nodes allocated by this queue: the dummy, the elements and the retired
    // nodes a producer may still read.
    std::size_t nodeCount() const { return m_nodes.load(); }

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
        for (HazardRecord *record = m_hazards.load(); record != nullptr; record = record->next) {
            bool free = false;
            if (record->inUse.compare_exchange_strong(free, true))
                return record;
        }
        auto *record = new HazardRecord;
        HazardRecord *first = m_hazards.load();
        do {
            record->next = first;
        } while (!m_hazards.compare_exchange_weak(first, record));
        ++m_hazardCount;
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
        m_retired.push_back(old);
        // Each hazard holds back at most one node, so a scan at twice their number
        // frees at least half the list. An emptied queue frees what it can at once.
        const std::size_t threshold = std::max<std::size_t>(MinScan, 2 * m_hazardCount.load());
        if (m_retired.size() >= threshold || m_head.load()->next.load() == nullptr)
            reclaim();
    }

    void reclaim()
    {
        std::vector<Node *> guarded;
        for (HazardRecord *record = m_hazards.load(); record != nullptr; record = record->next) {
            if (Node *node = record->pointer.load())
                guarded.push_back(node);
        }
        const std::less<Node *> before;
        std::sort(guarded.begin(), guarded.end(), before);
        const auto freed = std::partition(m_retired.begin(), m_retired.end(), [&](Node *node) {
            return std::binary_search(guarded.begin(), guarded.end(), node, before);
        });
        for (auto it = freed; it != m_retired.end(); ++it)
            freeNode(*it);
        m_retired.erase(freed, m_retired.end());
    }

    void freeNode(Node *node)
    {
        delete node;
        --m_nodes;
    }

    static constexpr std::size_t MinScan = 16;

    std::atomic<Node *> m_head;
    std::atomic<Node *> m_tail;
    std::atomic<int> m_elements{0};
    std::atomic<bool> m_closed{false};
    const int m_capacity;
    YB2Gate m_notEmpty;
    YB2Gate m_notFull;

    std::atomic<HazardRecord *> m_hazards{nullptr};
    std::atomic<std::size_t> m_hazardCount{0};
    std::vector<Node *> m_retired; // consumer side only
    std::atomic<std::size_t> m_nodes{1};
};

#endif
