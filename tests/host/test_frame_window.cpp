// A submitter's window: room taken and given back, and the hand-off by which the callbacks of a
// full window send the submitter's next frames.

#include "qv_frame_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace {

using QV::Host::FrameWindow;
using namespace std::chrono_literals;

constexpr auto kPoll = 1ms;
constexpr auto kHang = 60s;

/// Waits (bounded) until the taker of `window` has started handing off.
void awaitHandOff(FrameWindow& window) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    while (!window.handingOffNow()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the taker never handed off";
        std::this_thread::yield();
    }
}

/// Starts the taker of the full `window` handing off, on a thread of its own, until a callback
/// ends the hand-off; returns once it hands off. The future says what `handOffWhileFull` did.
std::future<bool> handOffUntilEnded(FrameWindow& window) {
    auto taker = std::async(std::launch::async, [&window] {
        return window.handOffWhileFull(kPoll, [] { return false; });
    });
    awaitHandOff(window);
    return taker;
}

/// Takes all of a fresh window's `frames`.
void fill(FrameWindow& window, int frames) {
    for (int frame = 0; frame < frames; ++frame) {
        ASSERT_TRUE(window.try_acquire_for(0ms));
    }
    ASSERT_FALSE(window.try_acquire_for(0ms));
}

/// How much room `window` has, taking all of it.
int drain(FrameWindow& window) {
    int room = 0;
    while (window.try_acquire_for(0ms)) {
        ++room;
    }
    return room;
}

TEST(FrameWindow, WithRoomLeftThereIsNoHandOff) {
    FrameWindow window(2);
    ASSERT_TRUE(window.try_acquire_for(0ms));
    EXPECT_FALSE(window.handOffWhileFull(kPoll, [] { return false; }));
    EXPECT_FALSE(window.handingOffNow());
    EXPECT_EQ(drain(window), 1);
}

TEST(FrameWindow, CallbacksOfAFullWindowSendOnTheirRoomUntilOneHasNothingToSend) {
    FrameWindow window(2);
    fill(window, 2);
    std::future<bool> taker = handOffUntilEnded(window);
    int sent = 0;
    for (int frame = 0; frame < 5; ++frame) {
        window.release([&] {
            ++sent;
            return true;
        });
    }
    EXPECT_EQ(sent, 5);
    ASSERT_EQ(taker.wait_for(0s), std::future_status::timeout) << "a send ended the hand-off";
    window.release([] { return false; });
    ASSERT_EQ(taker.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(taker.get());
    EXPECT_FALSE(window.handingOffNow());
    // Five frames went on the room of five that came back; the sixth gave its room back, and
    // later callbacks give theirs back without sending.
    window.release([&] {
        ++sent;
        return true;
    });
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(drain(window), 2);
}

TEST(FrameWindow, AFrameCalledBackInsideASendEndsTheHandOffInsteadOfNesting) {
    FrameWindow window(1);
    fill(window, 1);
    std::future<bool> taker = handOffUntilEnded(window);
    bool nestedSend = false;
    window.release([&] {
        // The frame just sent is called back before its submission returns, on this thread.
        window.release([&] {
            nestedSend = true;
            return true;
        });
        return true;
    });
    EXPECT_FALSE(nestedSend);
    ASSERT_EQ(taker.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(taker.get());
    // The sent frame holds the room its callback gave; the nested callback gave its own back.
    EXPECT_EQ(drain(window), 1);
}

TEST(FrameWindow, AnEndedRunStillWaitsForTheCallbackThatIsSending) {
    FrameWindow window(1);
    fill(window, 1);
    std::latch endSeen(1);
    std::latch sendMayEnd(1);
    std::atomic<bool> sendEnded{false};
    std::atomic<bool> endAsked{false};
    std::atomic<bool> endCounted{false};
    auto taker = std::async(std::launch::async, [&] {
        const bool handedOff = window.handOffWhileFull(kPoll, [&] {
            if (endAsked.load() && !sendEnded.load() && !endCounted.exchange(true)) {
                endSeen.count_down();
            }
            return endAsked.load();
        });
        return handedOff && sendEnded.load();
    });
    awaitHandOff(window);
    std::thread callback([&] {
        window.release([&] {
            endAsked.store(true);
            sendMayEnd.wait();
            sendEnded.store(true);
            return true;
        });
    });
    endSeen.wait();
    sendMayEnd.count_down();
    callback.join();
    ASSERT_EQ(taker.wait_for(kHang), std::future_status::ready);
    EXPECT_TRUE(taker.get()) << "the taker went on while a callback was still sending";
    EXPECT_EQ(drain(window), 0);
}

}  // namespace
