#include "qv_task_index.h"

namespace QV {

TaskIndex* TaskIndex::of(const QueueView<TaskPointer>& view) {
    if (!view.observer) {
        auto built = std::make_unique<TaskIndex>();
        for (size_t i = 0; i < view.items.size(); ++i) {
            built->appended(view.items[i], view.stamps[i]);
        }
        view.observer = std::move(built);
    }
    return dynamic_cast<TaskIndex*>(view.observer.get());
}

void TaskIndex::appended(const TaskPointer& task, uint64_t stamp) {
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
        Group* group = &found->second;
        group->modelPath = &found->first.modelPath;
        tasks.order.emplace(stamp, group);
        auto model = tasks.byModel.find(task->modelPath);
        if (model == tasks.byModel.end()) {
            model = tasks.byModel.emplace(task->modelPath, GroupOrder()).first;
        }
        model->second.emplace(stamp, group);
    }
    // Stamps grow, so an existing group keeps its oldest task.
    found->second.byFrame.emplace(task->info.frame, stamp);
    found->second.byStamp.emplace_hint(found->second.byStamp.end(), stamp);
    ++count;
}

void TaskIndex::removed(const TaskPointer& task, uint64_t stamp) {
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
    if (group->byStamp.erase(stamp) == 0) {
        return;
    }
    group->byFrame.erase({task->info.frame, stamp});
    --count;
    const auto model = tasks.byModel.find(task->modelPath);
    const bool wasOldest = group->byStamp.empty() || *group->byStamp.begin() > stamp;
    if (wasOldest) {
        tasks.order.erase({stamp, group});
        model->second.erase({stamp, group});
    }
    if (group->byStamp.empty()) {
        if (model->second.empty()) {
            tasks.byModel.erase(model);
        }
        tasks.groups.erase(found);
        if (tasks.groups.empty()) {
            devices.erase(device);
        }
    } else if (wasOldest) {
        const uint64_t oldest = *group->byStamp.begin();
        tasks.order.emplace(oldest, group);
        model->second.emplace(oldest, group);
    }
}

std::optional<uint64_t> TaskIndex::select(const SchedulingMemory& memory) const {
    const auto device = devices.find(memory.deviceType);
    if (device == devices.end()) {
        return std::nullopt;
    }
    const DeviceTasks& tasks = device->second;
    const auto eligible = [&](const Group* group) {
        return (group->mask & memory.deviceMask) != 0;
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
        if (eligible(&it->second)) {
            const auto candidate = *it->second.byFrame.begin();
            if (!best || candidate < *best) {
                best = candidate;
            }
        }
    }
    return best->second;
}

}  // namespace QV
