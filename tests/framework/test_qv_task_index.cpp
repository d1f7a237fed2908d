// The scheduling index, and the runtime queue's choice through it, against a literal
// front-to-back fold of the default `taskScore` over random queues and handler memories, with
// appends and removals at any position between selections. Any difference fails with the case's
// seed and contents.

#include "framework_test_support.h"
#include "qv_task_index.h"
#include "qv_task_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using QVTest::makeTask;
using QVTest::TaskFields;
using TaskPointer = std::shared_ptr<QV::AsyncTask>;

constexpr uint64_t allOnes = std::numeric_limits<uint64_t>::max();

/// A handler's side of a selection, owning its strings.
struct Memory {
    std::string deviceType = "METIS";
    uint64_t deviceMask = 1;
    std::string currentModelPath;
    uint64_t sameModelCount = 0;
    uint64_t eagerBatchLimit = 1;
    /// Masks of units in rotation, for a unit out of it.
    uint64_t excludedMask = 0;

    QV::SchedulingMemory view() const {
        return {deviceType,     deviceMask,      currentModelPath,
                sameModelCount, eagerBatchLimit, excludedMask};
    }
};

/// The default score, step by step as the scheduling rules state it.
int32_t writtenScore(const Memory& memory, const QV::AsyncTask& task, const QV::AsyncTask& best,
                     int32_t bestScore) {
    if (task.deviceType != memory.deviceType || (task.deviceMask & memory.deviceMask) == 0) {
        return 0;
    }
    // Out of rotation, a unit may take only what no unit in rotation may take.
    if ((task.deviceMask & memory.excludedMask) != 0) {
        return 0;
    }
    if (bestScore == 0) {
        return 1;
    }
    if (task.modelPath == best.modelPath && task.info.frame < best.info.frame &&
        task.info.job == best.info.job) {
        return bestScore + 1;
    }
    if (task.modelPath == memory.currentModelPath && best.modelPath != task.modelPath &&
        memory.sameModelCount + 1 < memory.eagerBatchLimit) {
        return bestScore + 1;
    }
    return 1;
}

/// The front-to-back fold: position of the choice, or `tasks.size()` for none.
size_t writtenScan(const Memory& memory, const std::deque<TaskPointer>& tasks) {
    size_t bestPosition = tasks.size();
    int32_t bestScore = 0;
    for (size_t position = 0; position < tasks.size(); ++position) {
        const QV::AsyncTask& best =
            bestPosition < tasks.size() ? *tasks[bestPosition] : *tasks.front();
        const int32_t score = writtenScore(memory, *tasks[position], best, bestScore);
        if (score > bestScore) {
            bestScore = score;
            bestPosition = position;
        }
    }
    return bestPosition;
}

/// Queued tasks with their stamps and the index beside them, as the runtime queue keeps them,
/// with removal at any position.
class IndexedQueue {
  public:
    void append(TaskPointer task) {
        index.appended(task, nextStamp);
        items.push_back(std::move(task));
        stamps.push_back(nextStamp++);
    }

    const std::deque<TaskPointer>& tasks() const { return items; }

    /// The position the index chooses for `memory`, or the queue's length for none.
    size_t indexChoice(const Memory& memory) {
        if (index.size() != items.size()) {
            ADD_FAILURE() << "index holds " << index.size() << " tasks, queue " << items.size();
        }
        const auto stamp = index.select(memory.view());
        if (!stamp) {
            return items.size();
        }
        return static_cast<size_t>(std::lower_bound(stamps.begin(), stamps.end(), *stamp) -
                                   stamps.begin());
    }

    void removeAtPosition(size_t position) {
        index.removed(items[position], stamps[position]);
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(position));
        stamps.erase(stamps.begin() + static_cast<std::ptrdiff_t>(position));
    }

  private:
    std::deque<TaskPointer> items;
    std::deque<uint64_t> stamps;
    QV::TaskIndex index;
    uint64_t nextStamp = 0;
};

std::string describe(uint64_t seed, const Memory& memory, const std::deque<TaskPointer>& tasks) {
    std::ostringstream text;
    text << "seed " << seed << "; handler " << memory.deviceType << " mask " << memory.deviceMask
         << " current '" << memory.currentModelPath << "' same " << memory.sameModelCount
         << " limit " << memory.eagerBatchLimit << " excluded " << memory.excludedMask
         << "; queue (" << tasks.size() << "):";
    const size_t shown = std::min<size_t>(tasks.size(), 60);
    for (size_t i = 0; i < shown; ++i) {
        const QV::AsyncTask& task = *tasks[i];
        text << " [" << i << " " << task.deviceType << " m" << task.deviceMask << " '"
             << task.modelPath << "' j" << task.info.job << " f" << task.info.frame << "]";
    }
    if (shown < tasks.size()) {
        text << " ...";
    }
    return text.str();
}

/// One shared task per distinct set of fields: the selection reads only fields, and sharing
/// keeps 100,000 cases cheap in sanitizer builds.
TaskPointer sharedTask(const TaskFields& fields) {
    using Key = std::tuple<std::string, int32_t, int32_t, std::string, uint64_t>;
    static std::map<Key, TaskPointer> tasks;
    TaskPointer& task =
        tasks[Key{fields.model, fields.job, fields.frame, fields.deviceType, fields.deviceMask}];
    if (!task) {
        task = makeTask(fields);
    }
    return task;
}

/// One random world: the values tasks and handler memories draw from.
class CaseMaker {
  public:
    /// Tasks draw their job from `jobs` values (and a few from a negative one).
    CaseMaker(uint64_t seed, uint64_t jobCount) : jobs(jobCount), random(seed) {}

    TaskFields task() {
        TaskFields fields;
        fields.model = pick({"A", "B", "C", "", "models/long/path/to/the/model-d.axsim"});
        fields.job = static_cast<int32_t>(below(jobs)) - (below(10) == 0 ? 5 : 0);
        fields.frame = static_cast<int32_t>(below(12)) - 2;
        if (below(50) == 0) {
            fields.frame = below(2) == 0 ? std::numeric_limits<int32_t>::min()
                                         : std::numeric_limits<int32_t>::max();
        }
        const uint64_t typeDraw = below(20);
        fields.deviceType = typeDraw == 0 ? "metis" : typeDraw == 1 ? "CPU" : "METIS";
        const uint64_t maskDraw = below(10);
        fields.deviceMask = maskDraw < 6   ? allOnes
                            : maskDraw < 8 ? uint64_t{1} << below(4)
                            : maskDraw < 9 ? below(16)
                                           : 0;
        return fields;
    }

    Memory memory() {
        Memory memory;
        memory.deviceMask = uint64_t{1} << below(4);
        memory.currentModelPath =
            pick({"A", "B", "", "Z", "models/long/path/to/the/model-d.axsim"});
        memory.eagerBatchLimit = below(82);
        memory.sameModelCount = below(30) == 0 ? allOnes : below(82);
        memory.excludedMask = below(4) == 0 ? below(16) & ~memory.deviceMask : 0;
        return memory;
    }

    uint64_t below(uint64_t bound) {
        return std::uniform_int_distribution<uint64_t>(0, bound - 1)(random);
    }

  private:
    const char* pick(std::initializer_list<const char*> values) {
        return values.begin()[below(values.size())];
    }

    const uint64_t jobs;
    std::mt19937_64 random;
};

/// Compares the index with the fold for one queue through `rounds` rounds, its tasks drawing
/// their job from `jobs` values: each round compares
/// a few handler memories against the same queue, takes the task chosen for the last, then
/// appends and removes at random positions. Counts the comparisons into `compared`; returns
/// false on the first difference (after reporting it).
bool agreesThroughRounds(uint64_t seed, bool longQueue, uint64_t& compared, uint64_t jobs = 3,
                         int rounds = 6) {
    CaseMaker make(seed, jobs);
    IndexedQueue queue;
    const size_t length = longQueue ? make.below(5001) : make.below(24);
    for (size_t i = 0; i < length; ++i) {
        queue.append(sharedTask(make.task()));
    }
    for (int round = 0; round < rounds; ++round) {
        size_t chosen = 0;
        for (int memories = 0; memories < 3; ++memories) {
            const Memory memory = make.memory();
            const size_t expected = writtenScan(memory, queue.tasks());
            chosen = queue.indexChoice(memory);
            ++compared;
            if (chosen != expected) {
                ADD_FAILURE() << "round " << round << ": index chose " << chosen << ", fold chose "
                              << expected << "; " << describe(seed, memory, queue.tasks());
                return false;
            }
        }
        if (chosen < queue.tasks().size()) {
            queue.removeAtPosition(chosen);
        }
        for (uint64_t appends = make.below(4); appends > 0; --appends) {
            queue.append(sharedTask(make.task()));
        }
        for (uint64_t removals = make.below(3); removals > 0 && !queue.tasks().empty();
             --removals) {
            queue.removeAtPosition(make.below(queue.tasks().size()));
        }
    }
    return true;
}

TEST(TaskIndex, ChoosesWhatTheFrontToBackScoreFoldChooses) {
    // Queues of up to 23 tasks, every 500th of up to 5,000.
    constexpr uint64_t queues = 16000;
    uint64_t compared = 0;
    for (uint64_t seed = 1; seed <= queues; ++seed) {
        if (!agreesThroughRounds(seed, seed % 500 == 0, compared)) {
            return;
        }
    }
    EXPECT_GE(compared, 100000u);
}

TEST(TaskIndex, ChoosesTheSameWhileGroupsEmptyAndAreLetGo) {
    // Short queues over a hundred jobs: groups empty all the time, so the index keeps many empty
    // ones and lets them go in bulk, between selections, many times per queue.
    uint64_t compared = 0;
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        if (!agreesThroughRounds(seed, false, compared, 100, 200)) {
            return;
        }
    }
    EXPECT_GE(compared, 100000u);
}

// The runtime queue itself: what a handler's take returns is the fold's choice over the tasks
// pushed, for handlers of every index and memory, taking one task after another.
TEST(TaskQueueChoice, TakesWhatTheFrontToBackScoreFoldChooses) {
    uint64_t compared = 0;
    for (uint64_t seed = 1; seed <= 2000; ++seed) {
        CaseMaker make(seed, 3);
        QV::TaskQueue queue;
        std::vector<std::unique_ptr<QVTest::TestHandler>> handlers;
        std::vector<QV::TaskQueue::Place*> places;
        for (uint64_t index = 0; index < 4; ++index) {
            handlers.push_back(std::make_unique<QVTest::TestHandler>(
                "METIS", index, [](QVTest::TestHandler&, TaskPointer) {}));
            places.push_back(&queue.join(*handlers.back()));
        }
        std::deque<TaskPointer> mirror;
        const auto push = [&] {
            TaskPointer task = makeTask(make.task());
            mirror.push_back(task);
            ASSERT_TRUE(queue.push(std::move(task)));
        };
        for (uint64_t i = make.below(24); i > 0; --i) {
            push();
        }
        for (int round = 0; round < 12; ++round) {
            Memory memory = make.memory();
            memory.excludedMask = 0;  // every unit in rotation
            const size_t unit = static_cast<size_t>(__builtin_ctzll(memory.deviceMask));
            handlers[unit]->setSchedulingMemory(memory.currentModelPath, memory.sameModelCount,
                                                memory.eagerBatchLimit);
            const size_t expected = writtenScan(memory, mirror);
            if (expected == mirror.size()) {
                // Nothing eligible: a take would sleep. Give the handler something of its own.
                push();
                continue;
            }
            TaskPointer taken;
            ASSERT_TRUE(queue.take(*places[unit], taken));
            ++compared;
            if (taken != mirror[expected]) {
                ADD_FAILURE() << "round " << round << ": the queue took frame " << taken->info.frame
                              << ", the fold chose position " << expected << "; "
                              << describe(seed, memory, mirror);
                return;
            }
            mirror.erase(mirror.begin() + static_cast<std::ptrdiff_t>(expected));
            for (uint64_t appends = make.below(3); appends > 0; --appends) {
                push();
            }
        }
        EXPECT_EQ(queue.size(), mirror.size());
    }
    EXPECT_GE(compared, 10000u);
}

}  // namespace
