// FairLock's ticket order and LimitedQueue's blocking operations between threads. Threads are
// ordered through the lock's ticket counters: a thread that holds no ticket and has not
// returned is parked on a condition.

#include "framework_test_support.h"

#include "qv_limited_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using QVTest::collect;
using QVTest::eventually;
using QVTest::running;

/// Runs `count` threads that each lock `lock` once and record their number, starting each only
/// after the previous one has taken its ticket; `lock` is held meanwhile. Returns the order in
/// which they owned the lock.
std::vector<int> ownershipOrder(QV::FairLock& lock, int count) {
    // The entries are written while the lock under test is held, but a separate mutex guards the
    // vector, so a lock that failed to exclude would show up as a wrong order and not as a data
    // race on the vector.
    std::mutex orderMutex;
    std::vector<int> order;
    lock.lock();
    std::vector<std::future<void>> threads;
    for (int i = 0; i < count; ++i) {
        // Stable when read: this thread holds the lock and the previous thread has already taken
        // its ticket, so the next ticket can only be the new thread's.
        const uint64_t before = lock.ticketsIssued();
        // i is captured by value because the loop changes it while the thread may still be waiting
        // for the lock.
        threads.push_back(std::async(std::launch::async, [&, i] {
            lock.lock();
            {
                std::lock_guard<std::mutex> guard(orderMutex);
                order.push_back(i);
            }
            lock.unlock();
        }));
        // Starting a thread does not fix when it runs. Waiting for its ticket makes thread i the
        // i-th in line before the next one is started.
        EXPECT_TRUE(eventually([&] { return lock.ticketsIssued() == before + 1; }));
    }
    lock.unlock();
    for (auto& thread : threads) {
        collect(thread);
    }
    return order;
}

// The parameter is the number of the first ticket the lock gives out.
class FairLockOrder : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FairLockOrder, OwnersFollowTicketOrder) {
    QV::FairLock lock(GetParam());
    const std::vector<int> order = ownershipOrder(lock, 8);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Nine tickets are used: one by ownershipOrder itself and eight by its threads. The sum is
    // unsigned and wraps like the counters: a first ticket of 2^64 - 4 ends at 5.
    EXPECT_EQ(lock.ticketServed(), GetParam() + 9);
    EXPECT_EQ(lock.ticketsIssued(), GetParam() + 9);
}

// Tickets crossing 2^32 must still be told apart at full width, and so must the wrap at 2^64.
INSTANTIATE_TEST_SUITE_P(FirstTickets, FairLockOrder,
                         ::testing::Values(uint64_t{0}, (uint64_t{1} << 32) - 3,
                                           std::numeric_limits<uint64_t>::max() - 3));

TEST(FairLock, ExcludesUnderContention) {
    QV::FairLock lock;
    // Deliberately a plain integer: the lock alone keeps the increments apart, and an overlap
    // could lose one and miss the total of 8 * 2000 = 16000.
    uint64_t counter = 0;
    constexpr int threadsCount = 8;
    constexpr int rounds = 2000;
    std::vector<std::future<void>> threads;
    for (int t = 0; t < threadsCount; ++t) {
        threads.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < rounds; ++i) {
                std::lock_guard<QV::FairLock> guard(lock);
                ++counter;
            }
        }));
    }
    for (auto& thread : threads) {
        collect(thread);
    }
    EXPECT_EQ(counter, uint64_t{threadsCount} * rounds);
}

TEST(FairLock, WaiterOnAConditionRejoinsAtTheBack) {
    QV::FairLock lock;
    // std::condition_variable works only with std::unique_lock<std::mutex>; the _any variant
    // accepts any lockable type and calls the FairLock's own unlock and lock around the wait.
    std::condition_variable_any changed;
    bool go = false;
    std::mutex orderMutex;
    std::vector<std::string> order;
    const auto record = [&](const char* who) {
        std::lock_guard<std::mutex> guard(orderMutex);
        order.push_back(who);
    };

    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock<QV::FairLock> guard(lock);
        changed.wait(guard, [&] { return go; });
        record("waiter");
    });
    // The waiter took ticket 0 and gave the lock up.
    ASSERT_TRUE(eventually([&] { return lock.ticketServed() == 1 && lock.ticketsIssued() == 1; }));

    // Held until all three contenders have their tickets. If it were released earlier, "first" and
    // "second" could be finished before the waiter asked again, and the order would prove nothing
    // about the queueing.
    lock.lock();  // ticket 1
    // Set under the lock and before the notification, so the waiter finds the condition true when
    // it owns the lock again and does not go back to sleep.
    go = true;
    std::vector<std::future<void>> others;
    for (const char* name : {"first", "second"}) {
        const uint64_t before = lock.ticketsIssued();
        others.push_back(std::async(std::launch::async, [&, name] {
            std::lock_guard<QV::FairLock> guard(lock);
            record(name);
        }));
        ASSERT_TRUE(eventually([&] { return lock.ticketsIssued() == before + 1; }));
    }
    changed.notify_all();
    // Woken, the waiter asks for the lock again and takes ticket 4, behind tickets 2 and 3.
    ASSERT_TRUE(eventually([&] { return lock.ticketsIssued() == 5; }));
    lock.unlock();

    collect(waiter);
    for (auto& other : others) {
        collect(other);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "waiter"}));
}

/// A queue whose lock can be watched.
template <typename T>
class WatchedQueue : public QV::LimitedQueue<T, QV::FairLock> {
  public:
    using QV::LimitedQueue<T, QV::FairLock>::LimitedQueue;

    /// Whether at least `tickets` tickets were taken and nobody holds or waits for the lock:
    /// every thread inside an operation is then parked on `changed`.
    bool quietAfter(uint64_t tickets) const {
        // Equal counters mean that each ticket taken has been given back. They are equal before a
        // new thread has even started, too, so the minimum is what shows that the thread has been
        // inside. Callers read tickets() before starting threads and add the number of lock
        // acquisitions they expect.
        const uint64_t issued = this->lock.ticketsIssued();
        return issued >= tickets && this->lock.ticketServed() == issued;
    }
    uint64_t tickets() const { return this->lock.ticketsIssued(); }
};

// Time-outs that wait long enough for the partner: negative, not a number, beyond the clock's
// range (all without limit) and a long positive one.
class BlockingWait : public ::testing::TestWithParam<double> {};

TEST_P(BlockingWait, ProducerOnAFullQueueSucceedsOnceAConsumerMakesRoom) {
    WatchedQueue<int> queue(1, false);
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, 1));
    const uint64_t before = queue.tickets();
    uint64_t sequence = 99;
    auto producer = std::async(std::launch::async,
                               [&] { return queue.emplace_back(GetParam(), &sequence, 2); });
    // One ticket is the producer's entry into emplace_back. Once it is given back without the call
    // having returned, the producer is waiting for room.
    ASSERT_TRUE(eventually([&] { return queue.quietAfter(before + 1); }));
    ASSERT_TRUE(running(producer));
    int out = 0;
    ASSERT_TRUE(queue.pop_front(out, 0.0));
    EXPECT_EQ(out, 1);
    EXPECT_TRUE(collect(producer));
    // The first element took number 0. The blocked producer gets its number when it finally
    // appends, so 1 is expected.
    EXPECT_EQ(sequence, 1u);
    ASSERT_TRUE(queue.pop_front(out, 0.0));
    EXPECT_EQ(out, 2);
}

TEST_P(BlockingWait, ConsumerOnAnEmptyQueueSucceedsOnceAProducerAppends) {
    WatchedQueue<int> queue(0, false);
    const uint64_t before = queue.tickets();
    // Written by the consumer thread and read here only after collect has delivered that thread's
    // result, so the two accesses do not overlap.
    int out = 0;
    auto consumer =
        std::async(std::launch::async, [&] { return queue.pop_front(out, GetParam()); });
    ASSERT_TRUE(eventually([&] { return queue.quietAfter(before + 1); }));
    ASSERT_TRUE(running(consumer));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, 5));
    EXPECT_TRUE(collect(consumer));
    EXPECT_EQ(out, 5);
    EXPECT_EQ(queue.size(), 0u);
}

// 60000 ms is one minute: finite, so a real deadline is in force, yet far longer than the partner
// needs to act.
INSTANTIATE_TEST_SUITE_P(Timeouts, BlockingWait,
                         ::testing::Values(-1.0, std::nan(""),
                                           -std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::infinity(), 1e300,
                                           60000.0));

TEST(LimitedQueueThreads, ConsumerWaitsUntilThePredicateAcceptsTheFront) {
    WatchedQueue<int> queue(0, false);
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, 1));
    const uint64_t before = queue.tickets();
    int out = 0;
    auto consumer = std::async(std::launch::async, [&] {
        return queue.pop_front(out, -1.0, [](const int& element) { return element == 2; });
    });
    ASSERT_TRUE(eventually([&] { return queue.quietAfter(before + 1); }));
    // Appending behind the refused front changes nothing for it.
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, 2));
    // Three tickets since before: the consumer's entry, the append of 2, and the consumer's return
    // from its wait to test the front again. Waiting for the third shows that it was woken, still
    // saw 1 and went back to waiting.
    ASSERT_TRUE(eventually([&] { return queue.quietAfter(before + 3); }));
    ASSERT_TRUE(running(consumer));
    int front = 0;
    // Taking the refused 1 moves 2 to the front. The consumer's wait must therefore end on a
    // removal as well, since no further append follows.
    ASSERT_TRUE(queue.pop_front(front, 0.0));
    EXPECT_EQ(front, 1);
    EXPECT_TRUE(collect(consumer));
    EXPECT_EQ(out, 2);
}

TEST(LimitedQueueThreads, DropOldestWakesAConsumerWaitingForTheNewFront) {
    WatchedQueue<std::string> queue(1, true);
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, "A"));
    const uint64_t before = queue.tickets();
    std::string out;
    auto consumer = std::async(std::launch::async, [&] {
        return queue.pop_front(out, -1.0,
                               [](const std::string& element) { return element == "B"; });
    });
    ASSERT_TRUE(eventually([&] { return queue.quietAfter(before + 1); }));
    // The size stays at 1 and the result is false because "A" was dropped, yet the front has
    // changed. The waiting consumer has to be notified on this path too, or collect below would
    // never get its result.
    EXPECT_FALSE(queue.emplace_back(0.0, nullptr, "B"));
    EXPECT_TRUE(collect(consumer));
    EXPECT_EQ(out, "B");
}

TEST(LimitedQueueThreads, StopWakesEveryWaiter) {
    // One element the consumers refuse, in a queue it fills: producers wait for room, consumers
    // for an acceptable front.
    WatchedQueue<int> queue(1, false);
    // This single 0 blocks both sides: it fills the capacity of 1, and the predicate refuses it.
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, 0));
    const uint64_t before = queue.tickets();
    const auto refuse = [](const int&) { return false; };
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::async(std::launch::async,
                                     [&, i] { return queue.emplace_back(-1.0, nullptr, i + 1); }));
    }
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] {
            int out = 0;
            return queue.pop_front(out, -1.0, refuse);
        }));
    }
    // Sized before the threads start and never resized, so the reference each thread holds to its
    // own slot stays valid.
    std::vector<int*> fronts(2, nullptr);
    for (int*& front : fronts) {
        waiters.push_back(std::async(std::launch::async, [&] {
            int dummy = 0;
            // Makes the slot non-null first, so the nullptr checked at the end must come from
            // front() failing after the stop.
            front = &dummy;
            return queue.front(front, -1.0, refuse);
        }));
    }
    // Seven waiters, three producers and four consumers, take one ticket each on entry. Only when
    // all of them are parked does stop() have to wake every one.
    ASSERT_TRUE(eventually([&] { return queue.quietAfter(before + waiters.size()); }));
    for (const auto& waiter : waiters) {
        ASSERT_TRUE(running(waiter));
    }
    queue.stop();
    for (auto& waiter : waiters) {
        EXPECT_FALSE(collect(waiter));
    }
    for (int* front : fronts) {
        EXPECT_EQ(front, nullptr);
    }
    int out = -1;
    // The original 0 survives the stop and can still be taken; a producer's element would have
    // been 1, 2 or 3.
    EXPECT_TRUE(queue.pop_front(out, 0.0));
    EXPECT_EQ(out, 0) << "no producer got in";
}

TEST(LimitedQueueThreads, ManyProducersAndConsumersPassEveryElementOnce) {
    // A capacity of 4 against 2000 elements makes producers run into a full queue, so both kinds
    // of wait are exercised.
    QV::LimitedQueue<int, QV::FairLock> queue(4, false);
    constexpr int producers = 4;
    constexpr int perProducer = 500;
    std::vector<std::future<void>> threads;
    std::vector<std::future<std::vector<int>>> consumers;
    for (int p = 0; p < producers; ++p) {
        threads.push_back(std::async(std::launch::async, [&queue, p] {
            for (int i = 0; i < perProducer; ++i) {
                // Gives each element a unique value from 0 to 1999 that also names its producer:
                // 1234 / 500 is producer 2, and the remainder 234 is its position.
                EXPECT_TRUE(queue.emplace_back(-1.0, nullptr, p * perProducer + i));
            }
        }));
    }
    for (int c = 0; c < 3; ++c) {
        consumers.push_back(std::async(std::launch::async, [&queue] {
            std::vector<int> taken;
            int out = 0;
            // Waits without limit, so false comes only from the stop. That is what ends the
            // consumer threads.
            while (queue.pop_front(out, -1.0)) {
                taken.push_back(out);
            }
            return taken;
        }));
    }
    for (auto& thread : threads) {
        collect(thread);
    }
    // The order matters: the producers have finished, then the queue runs empty, and only then is
    // it stopped. An earlier stop would make emplace_back refuse elements and could send waiting
    // consumers home with elements still queued.
    ASSERT_TRUE(eventually([&] { return queue.size() == 0; }));
    queue.stop();
    std::vector<int> seen(producers * perProducer, 0);
    for (auto& consumer : consumers) {
        std::vector<int> taken = collect(consumer);
        // Each producer's elements keep their order within one consumer.
        std::vector<int> last(producers, -1);
        for (int element : taken) {
            ++seen[static_cast<size_t>(element)];
            // Gaps are expected, since other consumers take elements in between; only the increase
            // is checked. The start value of -1 lets element 0 of producer 0 pass.
            EXPECT_GT(element, last[static_cast<size_t>(element / perProducer)]);
            last[static_cast<size_t>(element / perProducer)] = element;
        }
    }
    for (int count : seen) {
        // A count of 0 would be a lost element, 2 one that was handed out twice.
        ASSERT_EQ(count, 1);
    }
}

}  // namespace
