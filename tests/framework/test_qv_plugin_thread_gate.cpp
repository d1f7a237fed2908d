// The gate an exit from a completion callback closes: it waits for the plug-in threads inside
// the plug-in, not for those waiting or calling the host, and a thread that comes back inside
// afterwards stops there. The gate is process-wide and closes once, so each case runs in a child
// process of its own (a death test that must exit with 0).

#include "qv_plugin_thread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

enum Stage : int { started, inside, workDone, cameBack };

void waitFor(std::atomic<int>& stage, int wanted) {
    for (int seen = stage.load(); seen < wanted; seen = stage.load()) {
        stage.wait(seen);
    }
}

void moveTo(std::atomic<int>& stage, int to) {
    stage.store(to);
    stage.notify_all();
}

// A plug-in thread inside the plug-in when the gate closes: the close returns only once the
// thread has reached its next wait, and the thread does not come back from it.
void closeWaitsForTheThreadInside() {
    static std::atomic<int> stage{started};
    static std::mutex mutex;
    static std::condition_variable neverNotified;
    std::thread worker([] {
        const QV::PluginThread thread("QVGateWorker");
        moveTo(stage, inside);
        // Work that lasts until the gate is closed (a spin on the gate's own state, so that the
        // close is certainly under way while this thread is inside).
        while (!QV::gateClosedForExit()) {
        }
        moveTo(stage, workDone);
        std::unique_lock<std::mutex> lock(mutex);
        QV::AwayFromPlugin waiting;
        neverNotified.wait_for(lock, std::chrono::milliseconds(1));
        waiting.comeBack(lock);
        moveTo(stage, cameBack);
    });
    worker.detach();
    waitFor(stage, inside);
    QV::closeGateForExit();
    if (stage.load() != workDone) {
        _exit(10 + stage.load());
    }
    // The worker stopped without its lock: taking it does not block for good.
    std::lock_guard<std::mutex> guard(mutex);
    _exit(stage.load() == workDone ? 0 : 20 + stage.load());
}

// Threads asleep (away) or in a host callback do not hold the close up.
void closeDoesNotWaitForThreadsAway() {
    static std::atomic<int> asleep{started};
    static std::atomic<int> inHost{started};
    static std::mutex mutex;
    static std::condition_variable neverNotified;
    std::thread sleeper([] {
        const QV::PluginThread thread("QVGateSleeper");
        std::unique_lock<std::mutex> lock(mutex);
        QV::AwayFromPlugin waiting;
        moveTo(asleep, inside);
        neverNotified.wait(lock);
        waiting.comeBack(lock);
        moveTo(asleep, cameBack);
    });
    std::thread caller([] {
        const QV::PluginThread thread("QVGateCaller");
        const QV::AwayFromPlugin callingTheHost;
        moveTo(inHost, inside);
        waitFor(inHost, cameBack);
    });
    sleeper.detach();
    caller.detach();
    waitFor(asleep, inside);
    waitFor(inHost, inside);
    // The close returning at all is what this case shows: it would wait for ever for a thread
    // that counted while asleep or in the host.
    QV::closeGateForExit();
    _exit(0);
}

TEST(PluginThreadGateDeathTest, CloseWaitsForTheThreadsInsideAndStopsThemAtTheirNextWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(closeWaitsForTheThreadInside(), ::testing::ExitedWithCode(0), "");
}

TEST(PluginThreadGateDeathTest, CloseDoesNotWaitForThreadsAsleepOrInTheHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(closeDoesNotWaitForThreadsAway(), ::testing::ExitedWithCode(0), "");
}

TEST(PluginThreadGate, AHostThreadIsNeverAPluginThreadAndAwayDoesNothingOnIt) {
    EXPECT_FALSE(QV::onPluginThread());
    {
        const QV::AwayFromPlugin away;
        EXPECT_FALSE(QV::onPluginThread());
    }
    bool onPluginThread = false;
    std::thread([&] {
        const QV::PluginThread thread("QVGateMarked");
        onPluginThread = QV::onPluginThread();
    }).join();
    EXPECT_TRUE(onPluginThread);
    EXPECT_FALSE(QV::gateClosedForExit());
}

}  // namespace
