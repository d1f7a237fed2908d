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
    std::mutex orderMutex;
    std::vector<int> order;
    lock.lock();
    std::vector<std::future<void>> threads;
    for (int i = 0; i < count; ++i) {
        const uint64_t before = lock.ticketsIssued();
        threads.push_back(std::async(std::launch::async, [&, i] {
            lock.lock();
            {
                std::lock_guard<std::mutex> guard(orderMutex);
                order.push_back(i);
            }
            lock.unlock();
        }));
        EXPECT_TRUE(eventually([&] { return lock.ticketsIssued() == before + 1; }));
    }
    lock.unlock();
    for (auto& thread : threads) {
        collect(thread);
    }
    return order;
}

class FairLockOrder : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FairLockOrder, OwnersFollowTicketOrder) {
    QV::FairLock lock(GetParam());
    const std::vector<int> order = ownershipOrder(lock, 8);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(lock.ticketServed(), GetParam() + 9);
    EXPECT_EQ(lock.ticketsIssued(), GetParam() + 9);
}

// Tickets crossing 2^32 must still be told apart at full width, and so must the wrap at 2^64.
INSTANTIATE_TEST_SUITE_P(FirstTickets, FairLockOrder,
                         ::testing::Values(uint64_t{0}, (uint64_t{1} << 32) - 3,
                                           std::numeric_limits<uint64_t>::max() - 3));

TEST(FairLock, ExcludesUnderContention) {
    QV::FairLock lock;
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

    lock.lock();  // ticket 1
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
    ASSERT_TRUE(eventually([&] { return queue.quietAfter(before + 1); }));
    ASSERT_TRUE(running(producer));
    int out = 0;
    ASSERT_TRUE(queue.pop_front(out, 0.0));
    EXPECT_EQ(out, 1);
    EXPECT_TRUE(collect(producer));
    EXPECT_EQ(sequence, 1u);
    ASSERT_TRUE(queue.pop_front(out, 0.0));
    EXPECT_EQ(out, 2);
}

TEST_P(BlockingWait, ConsumerOnAnEmptyQueueSucceedsOnceAProducerAppends) {
    WatchedQueue<int> queue(0, false);
    const uint64_t before = queue.tickets();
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
    ASSERT_TRUE(eventually([&] { return queue.quietAfter(before + 3); }));
    ASSERT_TRUE(running(consumer));
    int front = 0;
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
    EXPECT_FALSE(queue.emplace_back(0.0, nullptr, "B"));
    EXPECT_TRUE(collect(consumer));
    EXPECT_EQ(out, "B");
}

TEST(LimitedQueueThreads, StopWakesEveryWaiter) {
    // One element the consumers refuse, in a queue it fills: producers wait for room, consumers
    // for an acceptable front.
    WatchedQueue<int> queue(1, false);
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
    std::vector<int*> fronts(2, nullptr);
    for (int*& front : fronts) {
        waiters.push_back(std::async(std::launch::async, [&] {
            int dummy = 0;
            front = &dummy;
            return queue.front(front, -1.0, refuse);
        }));
    }
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] {
            int out = 0;
            return queue.takeSelected(out, [](const std::deque<int>&) { return size_t{99}; });
        }));
    }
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
    EXPECT_TRUE(queue.pop_front(out, 0.0));
    EXPECT_EQ(out, 0) << "no producer got in";
}

TEST(LimitedQueueThreads, ManyProducersAndConsumersPassEveryElementOnce) {
    QV::LimitedQueue<int, QV::FairLock> queue(4, false);
    constexpr int producers = 4;
    constexpr int perProducer = 500;
    std::vector<std::future<void>> threads;
    std::vector<std::future<std::vector<int>>> consumers;
    for (int p = 0; p < producers; ++p) {
        threads.push_back(std::async(std::launch::async, [&queue, p] {
            for (int i = 0; i < perProducer; ++i) {
                EXPECT_TRUE(queue.emplace_back(-1.0, nullptr, p * perProducer + i));
            }
        }));
    }
    for (int c = 0; c < 3; ++c) {
        consumers.push_back(std::async(std::launch::async, [&queue] {
            std::vector<int> taken;
            int out = 0;
            while (queue.pop_front(out, -1.0)) {
                taken.push_back(out);
            }
            return taken;
        }));
    }
    for (auto& thread : threads) {
        collect(thread);
    }
    ASSERT_TRUE(eventually([&] { return queue.size() == 0; }));
    queue.stop();
    std::vector<int> seen(producers * perProducer, 0);
    for (auto& consumer : consumers) {
        std::vector<int> taken = collect(consumer);
        // Each producer's elements keep their order within one consumer.
        std::vector<int> last(producers, -1);
        for (int element : taken) {
            ++seen[static_cast<size_t>(element)];
            EXPECT_GT(element, last[static_cast<size_t>(element / perProducer)]);
            last[static_cast<size_t>(element / perProducer)] = element;
        }
    }
    for (int count : seen) {
        ASSERT_EQ(count, 1);
    }
}

/// Chooses the front element; wants every appended one. The first `blockedCalls` choices wait
/// inside `choose` (under the queue's lock) until `release` is fulfilled, after telling
/// `entered`.
class FrontChooser : public QV::QueueChooser<int> {
  public:
    size_t choose(const QV::QueueView<int>& view) override {
        if (blockedCalls > 0) {
            --blockedCalls;
            entered.set_value();
            releaseSeen.wait();
            return view.items.size();
        }
        if (throws) {
            throw std::runtime_error("chooser failed");
        }
        return view.items.empty() ? view.items.size() : 0;
    }
    Want wants(const int&) const override { return Want::yes; }

    int blockedCalls = 0;
    bool throws = false;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> releaseSeen = release.get_future().share();
};

TEST(LimitedQueueThreads, AnAppendWhileTheLockIsHeldIsPerformedByItsOwnerBeforeItLetsGo) {
    QV::LimitedQueue<int, QV::FairLock> queue(0, false);
    FrontChooser chooser;
    chooser.blockedCalls = 1;
    std::future<void> entered = chooser.entered.get_future();
    std::future<int> consumer = std::async(std::launch::async, [&] {
        int out = -1;
        EXPECT_TRUE(queue.takeChosen(out, chooser));
        return out;
    });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The consumer holds the lock inside its choice: the append is handed to it.
    std::atomic<bool> released{false};
    std::future<uint64_t> producer = std::async(std::launch::async, [&] {
        uint64_t sequence = 99;
        EXPECT_TRUE(queue.emplace_back(-1.0, &sequence, 7));
        EXPECT_TRUE(released.load()) << "the append was done while the lock's owner held it";
        return sequence;
    });
    ASSERT_TRUE(eventually([&] { return queue.requestsWaiting(); }));
    released.store(true);
    chooser.release.set_value();
    EXPECT_EQ(collect(producer), 0u);
    EXPECT_EQ(collect(consumer), 7) << "the owner let the sleeping consumer have the append";
    EXPECT_EQ(queue.size(), 0u);
}

/// An element whose construction from a negative number fails.
struct Checked {
    explicit Checked(int number) : value(number) {
        if (number < 0) {
            throw std::invalid_argument("negative");
        }
    }
    int value;
};

TEST(LimitedQueueThreads, FailuresOfRequestsDoneByTheOwnerReachTheirOwnThreads) {
    // An append and a choice handed to the lock's owner fail there; each failure leaves from
    // the call that asked for it, and the owner goes on.
    QV::LimitedQueue<int, QV::FairLock> queue(0, false);
    QV::LimitedQueue<Checked, QV::FairLock> checked(0, false);
    FrontChooser owner;
    owner.blockedCalls = 1;
    std::future<void> entered = owner.entered.get_future();
    std::future<bool> ownerCall = std::async(std::launch::async, [&] {
        int out = -1;
        return queue.takeChosen(out, owner);
    });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    FrontChooser failing;
    failing.throws = true;
    std::future<bool> failingCall = std::async(std::launch::async, [&] {
        int out = -1;
        return queue.takeChosen(out, failing);
    });
    ASSERT_TRUE(eventually([&] { return queue.requestsWaiting(); }));
    owner.release.set_value();
    EXPECT_THROW(collect(failingCall), std::runtime_error);
    // The owner's own choice is unharmed: it sleeps until an element comes.
    ASSERT_TRUE(queue.emplace_back(-1.0, nullptr, 5));
    EXPECT_TRUE(collect(ownerCall));

    EXPECT_THROW(checked.emplace_back(-1.0, nullptr, -1), std::invalid_argument);
    uint64_t sequence = 99;
    EXPECT_TRUE(checked.emplace_back(-1.0, &sequence, 1));
    EXPECT_EQ(sequence, 0u) << "a failed append takes no number";
}

TEST(LimitedQueueThreads, AppendsAndChoicesFromManyThreadsPassEveryElementOnce) {
    // Producers and choosing consumers on an unbounded queue, with a consumer that waits on the
    // queue's condition (refusing everything) and a thread asking for the size: every element is
    // taken once, each producer's in order, and nobody is left waiting.
    QV::LimitedQueue<int, QV::FairLock> queue(0, false);
    constexpr int producers = 6;
    constexpr int perProducer = 3000;
    std::atomic<bool> producing{true};
    std::vector<std::future<void>> threads;
    for (int p = 0; p < producers; ++p) {
        threads.push_back(std::async(std::launch::async, [&queue, p] {
            uint64_t sequence = 0;
            uint64_t last = 0;
            for (int i = 0; i < perProducer; ++i) {
                EXPECT_TRUE(queue.emplace_back(-1.0, &sequence, p * perProducer + i));
                if (i > 0) {
                    EXPECT_GT(sequence, last);
                }
                last = sequence;
            }
        }));
    }
    std::future<bool> refusing = std::async(std::launch::async, [&queue] {
        int out = 0;
        return queue.pop_front(out, -1.0, [](const int&) { return false; });
    });
    std::future<void> sizes = std::async(std::launch::async, [&] {
        while (producing.load()) {
            (void)queue.size();
        }
    });
    std::vector<std::unique_ptr<FrontChooser>> choosers;
    std::vector<std::future<std::vector<int>>> consumers;
    for (int c = 0; c < 5; ++c) {
        choosers.push_back(std::make_unique<FrontChooser>());
        consumers.push_back(std::async(std::launch::async, [&queue, &chooser = *choosers.back()] {
            std::vector<int> taken;
            int out = 0;
            while (queue.takeChosen(out, chooser)) {
                taken.push_back(out);
            }
            return taken;
        }));
    }
    for (auto& thread : threads) {
        collect(thread);
    }
    ASSERT_TRUE(eventually([&] { return queue.size() == 0; }));
    producing.store(false);
    collect(sizes);
    queue.stop();
    EXPECT_FALSE(collect(refusing));
    std::vector<int> seen(producers * perProducer, 0);
    for (auto& consumer : consumers) {
        std::vector<int> last(producers, -1);
        for (int element : collect(consumer)) {
            ++seen[static_cast<size_t>(element)];
            EXPECT_GT(element, last[static_cast<size_t>(element / perProducer)]);
            last[static_cast<size_t>(element / perProducer)] = element;
        }
    }
    for (int count : seen) {
        ASSERT_EQ(count, 1);
    }
}

/// Takes the first element whose value modulo `consumers` is not its own number, preferring
/// those of its number's parity; comes back after every take, so appends may be left to it.
class ComingBackChooser : public QV::QueueChooser<int> {
  public:
    ComingBackChooser(int ownNumber, int consumersCount)
        : number(ownNumber), consumers(consumersCount) {}
    size_t choose(const QV::QueueView<int>& view) override {
        for (size_t i = 0; i < view.items.size(); ++i) {
            if (mayTake(view.items[i])) {
                return i;
            }
        }
        return view.items.size();
    }
    Want wants(const int& element) const override {
        if (!mayTake(element)) {
            return Want::no;
        }
        return element % 2 == number % 2 ? Want::preferred : Want::yes;
    }
    bool comesBack() const override { return true; }
    Want wantsOnReturn(const int& element) const override { return wants(element); }
    bool mayTake(int element) const { return element % consumers != number; }

  private:
    const int number;
    const int consumers;
};

TEST(LimitedQueueThreads, ElementsLeftToConsumersBetweenTakesAreAllTaken) {
    // Producers append while consumers that may each take only some elements come and go
    // between takes, and one of them leaves early: every element is taken once, by a consumer
    // that may take it. A lost wake-up leaves an element queued while a consumer that wants it
    // sleeps, and the queue never empties.
    QV::LimitedQueue<int, QV::FairLock> queue(0, false);
    constexpr int producers = 4;
    constexpr int perProducer = 4000;
    constexpr int consumers = 5;
    constexpr int leaverTakes = 300;
    // Set once the leaver has left. Whether it gets its `leaverTakes` elements before the others
    // have taken all is up to the scheduler (on a loaded machine its thread may hardly run);
    // if it does not, it sleeps at the end like the others.
    std::atomic<bool> leaverLeft{false};
    std::vector<std::future<void>> threads;
    for (int p = 0; p < producers; ++p) {
        threads.push_back(std::async(std::launch::async, [&queue, p] {
            for (int i = 0; i < perProducer; ++i) {
                EXPECT_TRUE(queue.emplace_back(-1.0, nullptr, p * perProducer + i));
            }
        }));
    }
    std::vector<std::unique_ptr<ComingBackChooser>> choosers;
    std::vector<std::future<std::vector<int>>> takers;
    for (int c = 0; c < consumers; ++c) {
        choosers.push_back(std::make_unique<ComingBackChooser>(c, consumers));
        takers.push_back(std::async(std::launch::async, [&, &chooser = *choosers.back(), c] {
            std::vector<int> taken;
            int out = 0;
            while (queue.takeChosen(out, chooser)) {
                taken.push_back(out);
                if (c == 0 && taken.size() == leaverTakes) {
                    queue.leaveChosen(chooser);
                    leaverLeft.store(true);
                    break;
                }
                if (out % 7 == 0) {
                    // A while between takes.
                    std::this_thread::yield();
                }
            }
            return taken;
        }));
    }
    for (auto& thread : threads) {
        collect(thread);
    }
    ASSERT_TRUE(eventually([&] { return queue.size() == 0; }));
    // Everyone but the leaver, once it has left, is asleep again; nobody is between takes. The
    // flag is read first: once set, the leaver is out for good; while clear, the leaver is
    // counted among those that must sleep.
    ASSERT_TRUE(eventually([&] {
        const size_t gone = leaverLeft.load() ? 1 : 0;
        return queue.sleepingChoosers() + gone == consumers;
    }));
    EXPECT_EQ(queue.choosersBetweenTakes(), std::make_pair(size_t{0}, size_t{0}));
    queue.stop();
    std::vector<int> seen(producers * perProducer, 0);
    for (int c = 0; c < consumers; ++c) {
        for (int element : collect(takers[static_cast<size_t>(c)])) {
            ++seen[static_cast<size_t>(element)];
            EXPECT_TRUE(choosers[static_cast<size_t>(c)]->mayTake(element)) << element;
        }
    }
    for (int count : seen) {
        ASSERT_EQ(count, 1);
    }
}

/// Takes the first element of its parity (of either for `anyParity`) and prefers each one it may
/// take; after `takesBeforeFailing` takes (when not negative) every choice throws.
class ParityChooser : public QV::QueueChooser<int> {
  public:
    static constexpr int anyParity = -1;
    ParityChooser(int ownParity, bool returning, int takesBeforeFailing = -1)
        : parity(ownParity), comingBack(returning), failAfter(takesBeforeFailing) {}
    size_t choose(const QV::QueueView<int>& view) override {
        if (takes == failAfter) {
            throw std::runtime_error("chooser failed");
        }
        for (size_t i = 0; i < view.items.size(); ++i) {
            if (mayTake(view.items[i])) {
                ++takes;
                return i;
            }
        }
        return view.items.size();
    }
    Want wants(const int& element) const override {
        return mayTake(element) ? Want::preferred : Want::no;
    }
    bool comesBack() const override { return comingBack; }
    Want wantsOnReturn(const int& element) const override { return wants(element); }

  private:
    bool mayTake(int element) const { return parity == anyParity || element % 2 == parity; }

    const int parity;
    const bool comingBack;
    const int failAfter;
    /// Elements chosen so far. Under the queue's lock.
    int takes = 0;
};

TEST(LimitedQueueThreads, AnElementLeftToAConsumerWhoseNextChoiceFailsGoesToASleeper) {
    // A consumer between takes is left an element, then its next choice fails (for the lock's
    // owner and again on its own thread). Its time between takes ends with that choice, so the
    // element is handed to the sleeper that wants it (a chain wake-up) and nobody is counted
    // between takes any more. Were the element kept for the failed consumer, nobody would take
    // it and the sleeper would hang.
    QV::LimitedQueue<int, QV::FairLock> queue(0, false);
    ParityChooser failing(ParityChooser::anyParity, true, 1);
    ParityChooser even(0, false);
    std::promise<void> holding;
    std::promise<void> comeBack;
    std::future<bool> failingCall = std::async(std::launch::async, [&] {
        int out = -1;
        EXPECT_TRUE(queue.takeChosen(out, failing));
        EXPECT_EQ(out, 1);
        holding.set_value();
        comeBack.get_future().wait();
        return queue.takeChosen(out, failing);
    });
    ASSERT_TRUE(eventually([&] { return queue.sleepingChoosers() == 1; }));
    std::future<int> evenCall = std::async(std::launch::async, [&] {
        int out = -1;
        EXPECT_TRUE(queue.takeChosen(out, even));
        return out;
    });
    ASSERT_TRUE(eventually([&] { return queue.sleepingChoosers() == 2; }));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, 1));  // only `failing` may take it
    ASSERT_EQ(holding.get_future().wait_for(QVTest::hangLimit), std::future_status::ready);
    const uint64_t wakeUps = queue.chooserWakeUps();
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, 2));
    EXPECT_EQ(queue.choosersBetweenTakes(), std::make_pair(size_t{1}, size_t{1}));
    EXPECT_EQ(queue.chooserWakeUps(), wakeUps) << "left to the consumer between takes";
    comeBack.set_value();
    EXPECT_THROW(collect(failingCall), std::runtime_error);
    EXPECT_EQ(collect(evenCall), 2);
    EXPECT_EQ(queue.chainWakeUps(), 1u);
    EXPECT_EQ(queue.choosersBetweenTakes(), std::make_pair(size_t{0}, size_t{0}));
    queue.stop();
}

/// Prefers every element; its first choice finds nothing, and every later one throws.
class FailingAfterItsFirstChoice : public QV::QueueChooser<int> {
  public:
    size_t choose(const QV::QueueView<int>& view) override {
        if (choices++ > 0) {
            throw std::runtime_error("chooser failed");
        }
        return view.items.size();
    }
    Want wants(const int&) const override { return Want::preferred; }

  private:
    /// Choices so far. Under the queue's lock.
    int choices = 0;
};

TEST(LimitedQueueThreads, AnAppendAChooserFailsForGoesOnToTheNextSleeperThatWantsIt) {
    // The sleeper the append prefers (asleep longest, preferring the element) fails to choose,
    // for the appender and again on its own thread, where the exception ends its call. The
    // element then goes to the other sleeper; were the append's wake-up spent on the failing
    // one alone, the element would wait for another append while a consumer that wants it
    // sleeps.
    QV::LimitedQueue<int, QV::FairLock> queue(0, false);
    FailingAfterItsFirstChoice failing;
    ParityChooser any(ParityChooser::anyParity, false);
    std::future<bool> failingCall = std::async(std::launch::async, [&] {
        int out = -1;
        return queue.takeChosen(out, failing);
    });
    ASSERT_TRUE(eventually([&] { return queue.sleepingChoosers() == 1; }));
    std::future<int> anyCall = std::async(std::launch::async, [&] {
        int out = -1;
        EXPECT_TRUE(queue.takeChosen(out, any));
        return out;
    });
    ASSERT_TRUE(eventually([&] { return queue.sleepingChoosers() == 2; }));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, 7));
    EXPECT_THROW(collect(failingCall), std::runtime_error);
    const bool taken = anyCall.wait_for(QVTest::hangLimit) == std::future_status::ready;
    EXPECT_TRUE(taken) << "the element waits while a consumer that wants it sleeps";
    queue.stop();
    EXPECT_EQ(collect(anyCall), taken ? 7 : -1);
}

}  // namespace
