// Single-threaded behaviour of LimitedQueue: capacity, drop-oldest, sequence numbers,
// time-outs that do not wait for another thread, predicates and stop.

#include "qv_limited_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Queue = QV::LimitedQueue<std::string, QV::FairLock>;

// Pops with a zero time-out until pop_front reports false, so an empty queue ends the loop instead
// of blocking it. The elements come back front first and the queue is left empty, which lets a
// test check contents and order in one comparison.
std::vector<std::string> drain(Queue& queue) {
    std::vector<std::string> contents;
    std::string element;
    while (queue.pop_front(element, 0.0)) {
        contents.push_back(element);
    }
    return contents;
}

TEST(LimitedQueue, UnboundedQueueAcceptsEveryElementAndNumbersThemFromZero) {
    Queue queue(0, false);
    for (uint64_t i = 0; i < 1000; ++i) {
        // Reset to a value outside 0 to 999 on each round, so a call that left the sequence
        // unwritten could not pass the comparison with i.
        uint64_t sequence = 12345;
        ASSERT_TRUE(queue.emplace_back(0.0, &sequence, std::to_string(i)));
        ASSERT_EQ(sequence, i);
    }
    EXPECT_EQ(queue.size(), 1000u);
}

TEST(LimitedQueue, SequenceAdvancesAlsoWithoutAPlaceToWriteIt) {
    Queue queue(0, true);
    uint64_t first = 99;
    uint64_t third = 99;
    ASSERT_TRUE(queue.emplace_back(-1.0, &first, "a"));
    // The null pointer only suppresses the write: "b" still uses up number 1, which is why "c" is
    // expected to get 2 and not 1.
    ASSERT_TRUE(queue.emplace_back(-1.0, nullptr, "b"));
    ASSERT_TRUE(queue.emplace_back(-1.0, &third, "c"));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(third, 2u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a", "b", "c"}));
}

// A full queue without a consumer, or an empty one without a producer: every finite time-out
// gives up; the
// deadline is the wall clock plus the time-out cut to whole microseconds.
struct WaitCase {
    double timeoutMs;
    // A lower bound only. A loaded machine can stretch a wait by any amount, so the tests set no
    // upper limit.
    double leastWaitMs;
};

class WaitWithoutPartner : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitWithoutPartner, ProducerGivesUpAtTheDeadline) {
    Queue queue(1, false);
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, "held"));
    std::string element = "new";
    uint64_t sequence = 77;
    const auto start = std::chrono::steady_clock::now();
    // std::move is only a cast. The string gives up its contents when an element is constructed
    // from it, so a refusal that builds nothing leaves "new" in place, and the number 77
    // unwritten.
    EXPECT_FALSE(queue.emplace_back(GetParam().timeoutMs, &sequence, std::move(element)));
    const std::chrono::duration<double, std::milli> waited =
        std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited.count(), GetParam().leastWaitMs);
    EXPECT_EQ(sequence, 77u);
    EXPECT_EQ(element, "new") << "a refused element is left to the caller";
    EXPECT_EQ(drain(queue), std::vector<std::string>{"held"});
}

TEST_P(WaitWithoutPartner, ConsumerGivesUpAtTheDeadline) {
    Queue queue(0, false);
    std::string out = "untouched";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.pop_front(out, GetParam().timeoutMs));
    const std::chrono::duration<double, std::milli> waited =
        std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited.count(), GetParam().leastWaitMs);
    EXPECT_EQ(out, "untouched");

    // Starts out non-null, so that the nullptr expected afterwards can only have been written by
    // the failing front() call.
    std::string* front = &out;
    const auto frontStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.front(front, GetParam().timeoutMs));
    const std::chrono::duration<double, std::milli> frontWaited =
        std::chrono::steady_clock::now() - frontStart;
    EXPECT_GE(frontWaited.count(), GetParam().leastWaitMs);
    EXPECT_EQ(front, nullptr);
}

// 0.0004 ms is 0.4 microseconds, which is cut to 0, so that case may return at once like 0.0. The
// 50 ms case asks for 49.9 ms because the deadline follows the wall clock while the test measures
// with the steady clock; the 0.1 ms absorbs small differences between them.
INSTANTIATE_TEST_SUITE_P(Timeouts, WaitWithoutPartner,
                         ::testing::Values(WaitCase{0.0, 0.0}, WaitCase{0.0004, 0.0},
                                           WaitCase{50.0, 49.9}));

TEST(LimitedQueue, DropOldestAtCapacityOneReplacesTheElementWithoutNumberingIt) {
    Queue queue(1, true);
    uint64_t sequence = 99;
    ASSERT_TRUE(queue.emplace_back(0.0, &sequence, "A"));
    EXPECT_EQ(sequence, 0u);
    sequence = 99;
    // False does not mean that "B" was refused: it is stored in place of "A", as the drain below
    // shows. In drop-oldest mode the result tells that an element was lost, and the sequence
    // variable is then left alone.
    EXPECT_FALSE(queue.emplace_back(0.0, &sequence, "B"));
    EXPECT_EQ(sequence, 99u);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(drain(queue), std::vector<std::string>{"B"});
    ASSERT_TRUE(queue.emplace_back(0.0, &sequence, "C"));
    EXPECT_EQ(sequence, 1u) << "the dropped-for element did not advance the sequence";
}

TEST(LimitedQueue, DropOldestReleasesTheDroppedElement) {
    QV::LimitedQueue<std::shared_ptr<int>, QV::FairLock> queue(1, true);
    auto oldest = std::make_shared<int>(1);
    std::weak_ptr<int> watch = oldest;
    // The pointer is moved in, so the queue holds the sole reference and the weak pointer expires
    // exactly when the queue lets the element go.
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, std::move(oldest)));
    EXPECT_FALSE(queue.emplace_back(0.0, nullptr, std::make_shared<int>(2)));
    EXPECT_TRUE(watch.expired());
}

TEST(LimitedQueue, OnlyTheFrontIsOfferedToThePredicate) {
    Queue queue(0, false);
    // The acceptable elements sit behind a refused one. A queue that searched past its front would
    // find "wanted" and fail the two calls below.
    for (const char* text : {"refused", "wanted", "wanted"}) {
        ASSERT_TRUE(queue.emplace_back(0.0, nullptr, text));
    }
    const auto wanted = [](const std::string& element) { return element == "wanted"; };
    std::string out;
    EXPECT_FALSE(queue.pop_front(out, 0.0, wanted));
    // The zero time-out above tests the front once; this one goes through the waiting path as
    // well. Nothing changes the queue meanwhile, so the outcome must be the same.
    EXPECT_FALSE(queue.pop_front(out, 20.0, wanted));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"refused", "wanted", "wanted"}));
}

TEST(LimitedQueue, PopFrontReplacesWhatOutHeld) {
    QV::LimitedQueue<std::shared_ptr<int>, QV::FairLock> queue(0, false);
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, std::make_shared<int>(2)));
    auto out = std::make_shared<int>(1);
    // Watches the value that out owned before the call. It must be gone once out has been
    // overwritten, which shows that the queue keeps no hold on it, for instance by swapping.
    std::weak_ptr<int> previous = out;
    ASSERT_TRUE(queue.pop_front(out, 0.0));
    EXPECT_EQ(*out, 2);
    EXPECT_TRUE(previous.expired());
    EXPECT_EQ(queue.size(), 0u);
}

TEST(LimitedQueue, StoppedQueueRefusesProducersAndHandsOutOnlyAtTheFirstTest) {
    Queue queue(0, false);
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, "first"));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, "second"));
    queue.stop();
    EXPECT_TRUE(queue.isStopped());
    EXPECT_FALSE(queue.emplace_back(0.0, nullptr, "late"));
    // A negative time-out waits without limit on a running queue, so this call would hang the test
    // if a stopped queue did not refuse at once.
    EXPECT_FALSE(queue.emplace_back(-1.0, nullptr, "late"));

    std::string out;
    EXPECT_TRUE(queue.pop_front(out, 0.0));
    EXPECT_EQ(out, "first");
    const auto refuse = [](const std::string&) { return false; };
    // Neither waits: the stop ends the wait at once.
    EXPECT_FALSE(queue.pop_front(out, 10.0, refuse));
    EXPECT_FALSE(queue.pop_front(out, -1.0, refuse));
    std::string* front = &out;
    EXPECT_FALSE(queue.front(front, -1.0, refuse));
    EXPECT_EQ(front, nullptr);
    // The refused calls removed nothing, so "second" is still at the front, and without a
    // predicate the first test succeeds even though the queue is stopped.
    EXPECT_TRUE(queue.front(front, 0.0));
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(*front, "second");
    EXPECT_EQ(queue.size(), 1u);
}

TEST(LimitedQueue, FrontPointsAtTheElementWhichStaysQueued) {
    QV::LimitedQueue<std::shared_ptr<int>, QV::FairLock> queue(1, false);
    // The pipeline's stop marker is an empty pointer at the front.
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, std::shared_ptr<int>()));
    std::shared_ptr<int>* slot = nullptr;
    ASSERT_TRUE(queue.front(slot, -1.0));
    ASSERT_NE(slot, nullptr);
    // front() succeeds because an element exists, whatever its value. A null shared_ptr is
    // therefore told apart from an empty queue by the result, not by the content.
    EXPECT_FALSE(*slot);
    EXPECT_EQ(queue.size(), 1u);
    std::shared_ptr<int>* again = nullptr;
    ASSERT_TRUE(queue.front(again, 0.0));
    // The same address twice shows that front() hands out the queued element itself and neither
    // copies nor moves it.
    EXPECT_EQ(again, slot);
}

TEST(LimitedQueue, EmptyPredicateRaisesAndReleasesTheLock) {
    Queue queue(0, false);
    std::string out;
    // Nothing to offer: the predicate is never called.
    EXPECT_FALSE(queue.pop_front(out, 0.0, Queue::Predicate()));
    ASSERT_TRUE(queue.emplace_back(0.0, nullptr, "x"));
    // Calling an empty std::function throws bad_function_call, here while the queue is locked. If
    // the lock were not released on the way out, the next operation on this same thread would wait
    // for its ticket for ever.
    EXPECT_THROW(queue.pop_front(out, 0.0, Queue::Predicate()), std::bad_function_call);
    std::string* front = nullptr;
    EXPECT_THROW(queue.front(front, 0.0, Queue::Predicate()), std::bad_function_call);
    EXPECT_TRUE(queue.pop_front(out, 0.0));
    EXPECT_EQ(out, "x");
}

TEST(LimitedQueue, DestructionReleasesQueuedElements) {
    auto element = std::make_shared<int>(5);
    std::weak_ptr<int> watch = element;
    {
        QV::LimitedQueue<std::shared_ptr<int>, QV::FairLock> queue(0, false);
        ASSERT_TRUE(queue.emplace_back(0.0, nullptr, std::move(element)));
        // Stopping discards nothing: the element is still alive on the next line and goes only
        // with the queue at the end of the scope.
        queue.stop();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
