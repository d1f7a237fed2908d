// The producer side: texts in the text ring, full rings, the stalled and the missing worker, the
// worker start failing inside a text recording, prompt writing of level-0 records.

#include "trace_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

using QVTrace::TracingFacility;
using QVTraceTest::eventually;
using QVTraceTest::NoWorkerFacility;
using QVTraceTest::splitLines;
using QVTraceTest::stateOf;

// The length of the text passed in and the number of its characters expected in the ring, without
// the NUL.
struct TextCase {
    size_t length;
    size_t arrives;
};

class TraceTextLength : public ::testing::TestWithParam<TextCase> {};

// Level 1 and the missing worker keep the record in slot 0, where it can be inspected; at level 0
// it would be written out at once. The ring of 8192 bytes is larger than the longest text, so the
// cut comes from the limit on texts and not from lack of space.
TEST_P(TraceTextLength, IsCutTo2047Characters) {
    std::ostringstream stream;
    NoWorkerFacility facility(16, 8192, &stream);
    const std::string text(GetParam().length, 'a');
    facility.tracePrintfDo(TracingFacility::Message, "T", 1, "%s", text.c_str());
    ASSERT_EQ(stateOf(facility).recordWrite().load(), 1u);
    const TracingFacility::TraceRec& record = stateOf(facility).slot(0);
    EXPECT_EQ(record.flags, TracingFacility::FlagTextInRing);
    EXPECT_EQ(std::string(record.text), text.substr(0, GetParam().arrives));
    // Each text also takes one byte for its NUL: the empty text moves the position to 1, the one
    // of 5000 characters to 2048.
    EXPECT_EQ(stateOf(facility).textWrite().load(), GetParam().arrives + 1);
}

INSTANTIATE_TEST_SUITE_P(Texts, TraceTextLength,
                         ::testing::Values(TextCase{0, 0}, TextCase{2047, 2047},
                                           TextCase{2048, 2047}, TextCase{5000, 2047}));

// With their NULs the texts take 28 to 40 bytes, 404 in total, so a ring of 100 bytes is passed
// several times and some texts meet its end. Different lengths and letters make a mixed-up or torn
// text visible.
TEST(TraceTextRing, TextsWrappingAroundTheRingEndArriveWhole) {
    std::ostringstream stream;
    std::vector<std::string> texts;
    {
        TracingFacility facility(64, 100, &stream);
        for (size_t i = 0; i < 12; ++i) {
            texts.push_back("text-" + std::to_string(i) + "-" +
                            std::string(20 + i, static_cast<char>('a' + i)));
            facility.tracePrintfDo(TracingFacility::Message, "T", 0, "%s", texts.back().c_str());
        }
        // The write position keeps counting past the ring size and does not return to 0, so it
        // shows how many rounds were made.
        EXPECT_GT(stateOf(facility).textWrite().load(), 3 * stateOf(facility).textSize());
    }
    const std::vector<std::string> lines = splitLines(stream.str());
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // The offset 5 skips the searched "- T: " itself, which leaves exactly the text.
        EXPECT_EQ(lines[i].substr(lines[i].find("- T: ") + 5), texts[i]) << lines[i];
    }
}

// Formatting yields six characters, "ab", a NUL, "cd" and a digit, but as a C string the text ends
// after two. If space were reserved by one length and released by the other, the ring positions
// would drift apart; the later texts would show it.
TEST(TraceTextRing, AnEmbeddedNulEndsTheTextWithoutLosingLaterTexts) {
    std::ostringstream stream;
    {
        TracingFacility facility(64, 64, &stream);
        for (int i = 0; i < 10; ++i) {
            facility.tracePrintfDo(TracingFacility::Message, "T", 0, "ab%ccd%d", 0, i);
        }
        facility.tracePrintfDo(TracingFacility::Message, "T", 0, "last");
    }
    const std::vector<std::string> lines = splitLines(stream.str());
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_NE(lines[9].find("- T: ab"), std::string::npos);
    EXPECT_NE(lines[10].find("- T: last"), std::string::npos);
}

// With 4 slots at most 3 records are outstanding: while the worker is held, the fourth waits, and
// its line shows the distorted timing.
TEST(TraceRecordRing, TheFourthRecordWaitsForAStalledWorker) {
    std::ostringstream stream;
    {
        TracingFacility facility(4, 1000, &stream);
        // The worker must be running before the mutex is taken, so that the lock below stalls a
        // worker that already exists.
        facility.ensureThreadRuns();
        ASSERT_TRUE(stateOf(facility).workerRunning().load());
        // Declared outside the locked block because it can be joined only after the mutex is
        // released. Joining inside would deadlock: the thread waits for a free slot, and the
        // worker that frees it waits for the mutex.
        std::thread fourth;
        {
            // The worker cannot return from its wait while this thread holds the mutex.
            std::lock_guard<std::mutex> stall(stateOf(facility).wakeMutex());
            for (int i = 0; i < 3; ++i) {
                facility.traceDo(TracingFacility::Message, "M", 1, nullptr, 0);
            }
            fourth = std::thread(
                [&] { facility.traceDo(TracingFacility::Message, "Fourth", 1, nullptr, 0); });
            // The position reaches 4 as soon as the fourth record has reserved its place, before
            // it is filled in. Slot 3 with type 0 shows that it is still waiting, and the read
            // position 0 that nothing has been consumed.
            ASSERT_TRUE(eventually([&] { return stateOf(facility).recordWrite().load() == 4; }));
            EXPECT_EQ(stateOf(facility).recordRead().load(), 0u);
            EXPECT_EQ(stateOf(facility).slotType(3), 0u);
        }
        fourth.join();
    }
    const std::vector<std::string> lines = splitLines(stream.str());
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i][0], '[') << lines[i];
    }
    EXPECT_EQ(lines[3][0], '*') << lines[3];
    EXPECT_NE(lines[3].find("- Fourth"), std::string::npos);
}

// A producer never waits for a worker that cannot be started: it writes the ring out itself.
TEST(TraceRecordRing, WithoutWorkerAFullRingIsWrittenOutByTheProducer) {
    std::ostringstream stream;
    NoWorkerFacility facility(4, 64, &stream);
    for (int i = 0; i < 10; ++i) {
        facility.traceDo(TracingFacility::Message, "M", 1, nullptr, 0);
    }
    facility.tracePrintfDo(TracingFacility::Message, "T", 1, "%s", std::string(40, 't').c_str());
    // Two texts of 41 bytes with their NULs do not fit into 64 bytes, so this call has to free
    // text space and not only a record slot.
    facility.tracePrintfDo(TracingFacility::Message, "T", 1, "%s", std::string(40, 'u').c_str());
    EXPECT_FALSE(stateOf(facility).workerRunning().load());
    const std::vector<std::string> lines = splitLines(stream.str());
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0][0], '[');
    EXPECT_EQ(lines[3][0], '*');
}

TEST(TraceRecordRing, WithoutWorkerALevel0RecordIsWrittenAtOnce) {
    std::ostringstream stream;
    NoWorkerFacility facility(16, 256, &stream);
    facility.tracePrintfDo(TracingFacility::Message, "Err", 0, "%s", "failed");
    // The stream is read before the destructor could write anything. The search starts behind the
    // times, which differ from run to run.
    EXPECT_NE(stream.str().find("] AA [0] - Err: failed\n"), std::string::npos) << stream.str();
}

// Starts no worker; throws the file-system error of a trace folder that cannot be made on the
// chosen call.
class FailingStartFacility : public TracingFacility {
  public:
    using TracingFacility::TracingFacility;
    void ensureThreadRuns() override {
        // Calls count from 1, so the default -1 never matches. Only the call with exactly that
        // number throws; later ones pass again.
        if (++calls == failingCall) {
            throw std::filesystem::filesystem_error(
                "cannot create", std::make_error_code(std::errc::permission_denied));
        }
    }
    int calls = 0;
    int failingCall = -1;
};

// The first text takes 41 of 64 bytes, so the second must wait for space and asks for the worker a
// second time while it holds the text lock. After the exception the lock is free and both
// positions are unchanged. A lock left behind would block the third text, which needs 6 bytes and
// fits behind the first.
TEST(TraceTextRing, AFailingWorkerStartWhileWaitingForSpaceReleasesTheLockAndTheText) {
    std::ostringstream stream;
    {
        FailingStartFacility facility(16, 64, &stream);
        const std::string first(40, 'f');
        facility.tracePrintfDo(TracingFacility::Message, "T", 1, "%s", first.c_str());
        ASSERT_EQ(stateOf(facility).textWrite().load(), 41u);
        // The second text does not fit: the call before the lock passes, the one in the wait
        // throws.
        facility.failingCall = facility.calls + 2;
        EXPECT_THROW(facility.tracePrintfDo(TracingFacility::Message, "T", 1, "%s",
                                            std::string(40, 's').c_str()),
                     std::filesystem::filesystem_error);
        EXPECT_EQ(stateOf(facility).textLock().load(), 0u);
        EXPECT_EQ(stateOf(facility).textWrite().load(), 41u);
        EXPECT_EQ(stateOf(facility).recordWrite().load(), 1u);
        facility.tracePrintfDo(TracingFacility::Message, "T", 1, "%s", "third");
    }
    const std::vector<std::string> lines = splitLines(stream.str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": " + std::string(40, 'f')), std::string::npos);
    EXPECT_NE(lines[1].find(": third"), std::string::npos);
}

// Each kind of recording asks for the worker before it reserves anything, so the first call of
// traceDo and then the first of tracePrintfDo fail with all positions still at 0.
TEST(TraceRecordRing, AFailingWorkerStartReservesNothing) {
    std::ostringstream stream;
    FailingStartFacility facility(16, 64, &stream);
    facility.failingCall = 1;
    EXPECT_THROW(facility.traceDo(TracingFacility::Message, "M", 1, nullptr, 0),
                 std::filesystem::filesystem_error);
    facility.failingCall = 2;
    EXPECT_THROW(facility.tracePrintfDo(TracingFacility::Message, "T", 1, "x"),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(stateOf(facility).recordWrite().load(), 0u);
    EXPECT_EQ(stateOf(facility).textWrite().load(), 0u);
    EXPECT_EQ(stateOf(facility).textLock().load(), 0u);
}

// Counts the flushes that reach the stream's buffer.
class CountingBuffer : public std::stringbuf {
  public:
    // Atomic because the worker flushes while the test thread polls the count.
    std::atomic<int> syncs{0};

  protected:
    // Flushing an ostream ends up here, so the count shows real flushes and not mere writes.
    int sync() override {
        syncs.fetch_add(1, std::memory_order_release);
        return std::stringbuf::sync();
    }
};

TEST(TraceRecordRing, ALevel0RecordIsFlushedToTheStreamButOthersWaitForTheTick) {
    CountingBuffer buffer;
    std::ostream stream(&buffer);
    auto facility = std::make_unique<TracingFacility>(64, 1024, &stream);
    facility->tracePrintfDo(TracingFacility::Message, "Info", 1, "%s", "later");
    EXPECT_EQ(buffer.syncs.load(), 0);
    facility->tracePrintfDo(TracingFacility::Message, "Err", 0, "%s", "now");
    ASSERT_TRUE(eventually([&] { return buffer.syncs.load(std::memory_order_acquire) >= 1; }));
    // Destroying the facility ends its use of the stream, so the buffer can be read without a race
    // and holds both lines.
    facility.reset();
    const std::vector<std::string> lines = splitLines(buffer.str());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("[0] - Err: now"), std::string::npos);
}

TEST(TraceRecordRing, ImmediateFlushFlushesEveryRecord) {
    CountingBuffer buffer;
    std::ostream stream(&buffer);
    auto facility = std::make_unique<TracingFacility>(64, 1024, &stream);
    // Set before the first record, whose level 3 would not cause a prompt flush by itself.
    facility->traceGroups().immediateFlush = true;
    facility->traceDo(TracingFacility::Message, "Info", 3, nullptr, 0);
    ASSERT_TRUE(eventually([&] { return buffer.syncs.load(std::memory_order_acquire) >= 1; }));
}

// Rings of 16 records and 512 bytes are far too small for eight threads, so producers keep running
// into full rings and wrap-arounds. The latch releases all threads together to raise the
// contention.
TEST(TraceRecordRing, ManyThreadsLoseNoRecord) {
    constexpr int threadCount = 8;
    constexpr int perThread = 2000;
    static const uint32_t groupLevel = QVTrace::Level::Full;
    std::ostringstream stream;
    {
        TracingFacility facility(16, 512, &stream);
        std::latch start(threadCount);
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            // The thread number is captured by value because the loop changes it while the threads
            // already run.
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int i = 0; i < perThread; ++i) {
                    if (i % 2 == 0) {
                        // The scope ends with this branch, so its Leave is recorded before the
                        // next message and scopes of one thread never nest.
                        QVTrace::Tracer scope(&facility, &groupLevel, "S", 1);
                    } else {
                        facility.tracePrintfDo(TracingFacility::Message, "T", 2, "%d-%d", t, i);
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    const std::vector<std::string> lines = splitLines(stream.str());
    // Of 16000 rounds half write an Enter and a Leave and half write one message: 8000 * 2 + 8000
    // = 24000 lines.
    EXPECT_EQ(lines.size(), static_cast<size_t>(threadCount * perThread / 2 * 3));
    size_t unmatched = 0;
    for (const std::string& line : lines) {
        // A question mark before the backslash marks a Leave without its Enter, which would appear
        // if records of one thread were lost or swapped.
        unmatched += line.find("?\\") != std::string::npos ? 1u : 0u;
    }
    EXPECT_EQ(unmatched, 0u);
}

}  // namespace
