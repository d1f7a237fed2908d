#include "qv_task_index.h"

#include <algorithm>
#include <iterator>

namespace QV {

void TaskIndex::enter(GroupOrder& order, uint64_t oldest, Group* group) {
    const std::pair<uint64_t, Group*> entry{oldest, group};
    order.insert(std::lower_bound(order.begin(), order.end(), entry), entry);
}

// `oldest` must be the stamp the group was entered with; with another value nothing is found and
// the entry stays behind.
void TaskIndex::leave(GroupOrder& order, uint64_t oldest, Group* group) {
    const std::pair<uint64_t, Group*> entry{oldest, group};
    const auto found = std::lower_bound(order.begin(), order.end(), entry);
    if (found != order.end() && *found == entry) {
        order.erase(found);
    }
}

void TaskIndex::appended(const TaskPointer& task, uint64_t stamp) {
    // Everything that allocates comes first, so that a failing allocation leaves no task half
    // indexed: at worst an entry without tasks, which no selection looks into.
    auto device = devices.find(task->deviceType);
    if (device == devices.end()) {
        device = devices.emplace(task->deviceType, DeviceTasks()).first;
    }
    DeviceTasks& tasks = device->second;
    const GroupKeyView key{task->modelPath, task->info.job, task->deviceMask};
    auto found = tasks.groups.find(key);
    if (found == tasks.groups.end()) {
        found = tasks.groups
                    .emplace(GroupKey{task->modelPath, task->info.job, task->deviceMask},
                             Group{nullptr, task->info.job, task->deviceMask, {}, {}})
                    .first;
        found->second.modelPath = &found->first.modelPath;
        ++emptyGroups;
    }
    Group* group = &found->second;
    GroupOrder* modelOrder = nullptr;
    if (group->byStamp.empty()) {
        auto model = tasks.byModel.find(task->modelPath);
        if (model == tasks.byModel.end()) {
            model = tasks.byModel.emplace(task->modelPath, GroupOrder()).first;
        }
        modelOrder = &model->second;
        tasks.order.reserve(tasks.order.size() + 1);
        modelOrder->reserve(modelOrder->size() + 1);
    }
    // Stamps grow, so an existing group keeps its oldest task, and frames mostly grow too.
    const std::pair<int32_t, uint64_t> entry{task->info.frame, stamp};
    const auto frameAt =
        group->byFrame.empty() || group->byFrame.back() < entry
            ? group->byFrame.insert(group->byFrame.end(), entry)
            : group->byFrame.insert(
                  std::lower_bound(group->byFrame.begin(), group->byFrame.end(), entry), entry);
    try {
        group->byStamp.push_back(stamp);
    } catch (...) {
        group->byFrame.erase(frameAt);
        throw;
    }
    if (modelOrder != nullptr) {
        --emptyGroups;
        // Room was reserved above: these inserts do not allocate.
        enter(tasks.order, stamp, group);
        enter(*modelOrder, stamp, group);
    }
    ++count;
}

void TaskIndex::removed(const TaskPointer& task, uint64_t stamp) noexcept {
    const auto device = devices.find(task->deviceType);
    if (device == devices.end()) {
        return;
    }
    DeviceTasks& tasks = device->second;
    const auto found =
        tasks.groups.find(GroupKeyView{task->modelPath, task->info.job, task->deviceMask});
    if (found == tasks.groups.end()) {
        return;
    }
    Group* group = &found->second;
    const auto stampAt = std::lower_bound(group->byStamp.begin(), group->byStamp.end(), stamp);
    if (stampAt == group->byStamp.end() || *stampAt != stamp) {
        return;
    }
    const bool wasOldest = stampAt == group->byStamp.begin();
    group->byStamp.erase(stampAt);
    const std::pair<int32_t, uint64_t> entry{task->info.frame, stamp};
    group->byFrame.erase(std::lower_bound(group->byFrame.begin(), group->byFrame.end(), entry));
    --count;
    if (!wasOldest) {
        return;
    }
    const auto model = tasks.byModel.find(task->modelPath);
    leave(tasks.order, stamp, group);
    leave(model->second, stamp, group);
    if (!group->byStamp.empty()) {
        const uint64_t oldest = group->byStamp.front();
        enter(tasks.order, oldest, group);
        enter(model->second, oldest, group);
    } else if (++emptyGroups > kRetainedEmptyGroups) {
        releaseEmptyGroups();
    }
}

void TaskIndex::releaseEmptyGroups() {
    for (auto device = devices.begin(); device != devices.end();) {
        DeviceTasks& tasks = device->second;
        // No order points at these groups, since a group leaves both orders when its last task
        // goes.
        std::erase_if(tasks.groups, [](const auto& group) { return group.second.byStamp.empty(); });
        std::erase_if(tasks.byModel, [](const auto& model) { return model.second.empty(); });
        device = tasks.groups.empty() ? devices.erase(device) : std::next(device);
    }
    emptyGroups = 0;
}

std::optional<uint64_t> TaskIndex::select(const SchedulingMemory& memory) const {
    const auto device = devices.find(memory.deviceType);
    if (device == devices.end()) {
        return std::nullopt;
    }
    const DeviceTasks& tasks = device->second;
    const auto eligible = [&](const Group* group) {
        return (group->mask & memory.deviceMask) != 0 && (group->mask & memory.excludedMask) == 0;
    };
    const auto firstEligible = [&](const GroupOrder& order) -> const Group* {
        for (const auto& [oldest, group] : order) {
            if (eligible(group)) {
                return group;
            }
        }
        return nullptr;
    };
    const Group* leader = firstEligible(tasks.order);
    if (leader == nullptr) {
        return std::nullopt;
    }
    // The written expression, overflow included.
    if (memory.sameModelCount + 1 < memory.eagerBatchLimit) {
        const auto current = tasks.byModel.find(memory.currentModelPath);
        if (current != tasks.byModel.end()) {
            if (const Group* affine = firstEligible(current->second)) {
                leader = affine;
            }
        }
    }
    // The leader's model and job: their groups (one per mask) are neighbours in `groups`.
    const std::string_view modelPath = *leader->modelPath;
    std::optional<std::pair<int32_t, uint64_t>> best;
    for (auto it = tasks.groups.lower_bound(GroupKeyView{modelPath, leader->job, 0});
         it != tasks.groups.end() && it->first.modelPath == modelPath &&
         it->first.job == leader->job;
         ++it) {
        if (!it->second.byFrame.empty() && eligible(&it->second)) {
            const auto candidate = it->second.byFrame.front();
            if (!best || candidate < *best) {
                best = candidate;
            }
        }
    }
    return best->second;
}

}  // namespace QV
