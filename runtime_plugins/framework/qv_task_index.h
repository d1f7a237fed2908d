#pragma once
/// The scheduling index of the runtime queue: its tasks grouped by device name, model, job and
/// mask, from which the default scoring's choice is found without visiting every task.

#include "qv_async_task.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace QV {

/// One handler's side of a selection: its device name and mask bit and its scheduling memory.
struct SchedulingMemory {
    std::string_view deviceType;
    uint64_t deviceMask = 0;
    std::string_view currentModelPath;
    uint64_t sameModelCount = 0;
    uint64_t eagerBatchLimit = 1;
    /// Tasks whose mask shares a bit with this one are not eligible (those of units in rotation,
    /// for a unit out of rotation); 0 for every other selection.
    uint64_t excludedMask = 0;
};

/// Kept beside the tasks of the runtime queue (`TaskQueue`), under the queue's mutex.
///
/// The default `taskScore`, folded front to back over the queue, picks this: let e0 be the first
/// eligible task (device name equal, mask bit set). When `sameModelCount` + 1 <
/// `eagerBatchLimit` and some eligible task is of the current model, the first such task c
/// fixes the model and job, otherwise e0 does; among the eligible tasks of that model and job
/// the first with the smallest frame wins. (A task replaces the best only by a smaller frame of
/// the best's model and job, or once, by being of the current model while the best is not.)
/// Tasks are grouped by (device name, model, job, mask); groups are ordered by their oldest
/// task, so e0 and c are found by visiting groups, not tasks, and within a group tasks are
/// ordered by (frame, stamp).
///
/// At a shallow queue groups empty and refill with every frame, so nothing is allocated per task
/// in the common case: tasks sit in sorted deques, group orders are sorted vectors, and groups
/// that empty stay in place (without tasks, outside every order) until more than
/// `kRetainedEmptyGroups` of them wait for their key to come back.
class TaskIndex final {
  public:
    using TaskPointer = std::shared_ptr<AsyncTask>;

    /// `task` now sits at the back of the queue; `stamp` grows strictly along the queue. May
    /// throw `std::bad_alloc`, leaving the index as it was.
    void appended(const TaskPointer& task, uint64_t stamp);
    /// `task`, stamped `stamp`, is about to leave the queue. Never throws.
    void removed(const TaskPointer& task, uint64_t stamp) noexcept;

    /// Stamp of the task the default scoring would choose for `memory`; none when no queued task
    /// is eligible.
    std::optional<uint64_t> select(const SchedulingMemory& memory) const;

    /// Number of tasks indexed. For tests.
    size_t size() const noexcept { return count; }

    /// Empty groups kept for their key's next task; beyond this many, all are let go.
    static constexpr size_t kRetainedEmptyGroups = 32;

  private:
    struct Group;
    /// Non-empty groups by their oldest task's stamp, ascending (sorted; usually a few entries).
    using GroupOrder = std::vector<std::pair<uint64_t, Group*>>;

    struct GroupKey {
        std::string modelPath;
        int32_t job;
        uint64_t mask;
    };
    struct GroupKeyView {
        std::string_view modelPath;
        int32_t job;
        uint64_t mask;
    };
    /// Orders keys by model, then job, then mask, so that the groups of one model and job are
    /// neighbours.
    struct KeyLess {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return tied(a) < tied(b);
        }
        template <typename K>
        static std::tuple<std::string_view, int32_t, uint64_t> tied(const K& key) {
            return {key.modelPath, key.job, key.mask};
        }
    };

    struct Group {
        /// The key's model path (the map node's, which stays put).
        const std::string* modelPath;
        int32_t job;
        uint64_t mask;
        /// (frame, stamp) of each task, ascending.
        std::deque<std::pair<int32_t, uint64_t>> byFrame;
        /// Stamps of the tasks, ascending; the first is the oldest.
        std::deque<uint64_t> byStamp;
    };

    /// Everything queued for one device name.
    struct DeviceTasks {
        std::map<GroupKey, Group, KeyLess> groups;
        GroupOrder order;
        /// Groups of each model, by their oldest task.
        std::map<std::string, GroupOrder, std::less<>> byModel;
    };

    static void enter(GroupOrder& order, uint64_t oldest, Group* group);
    static void leave(GroupOrder& order, uint64_t oldest, Group* group);
    /// Erases every empty group, and the model and device entries left without groups.
    void releaseEmptyGroups();

    std::map<std::string, DeviceTasks, std::less<>> devices;
    size_t count = 0;
    /// Groups without tasks still in `devices`.
    size_t emptyGroups = 0;
};

}  // namespace QV
