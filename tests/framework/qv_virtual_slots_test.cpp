// Hosts call the agents, the runtime and the handlers through their virtual tables, so the slot
// of every virtual operation is part of the host interface.

#include "qv_plugin_async_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte offset of its slot.
template <typename MemberFunction>
std::ptrdiff_t slotOf(MemberFunction function) {
    // The pointer is made of two words, the function part and the adjustment of `this`. A compiler
    // with another layout stops here instead of producing wrong slots.
    static_assert(sizeof(MemberFunction) == 2 * sizeof(uintptr_t));
    uintptr_t words[2];
    // Copying the bytes is the defined way to look at the representation; a cast to an integer
    // pointer would break the aliasing rules.
    std::memcpy(words, &function, sizeof(words));
    // An even first word is a plain function address, so the function is not virtual. The -1 can
    // match no expected slot and makes the comparison fail.
    if ((words[0] & 1u) == 0) {
        return -1;
    }
    // With 8-byte pointers a first word of 33 means byte offset 32, hence slot 4.
    return static_cast<std::ptrdiff_t>((words[0] - 1) / sizeof(void*));
}

struct SlotCase {
    const char* operation;
    std::ptrdiff_t slot;
    std::ptrdiff_t expected;
};

// Slots count from 0 for each class. Configure is at 2 because the destructor declared before it
// takes 0 and 1. Adding, removing or moving a virtual function shifts those declared after it, and
// a host built against the old order would then call the wrong one.
TEST(VirtualSlots, KeepTheirHostFacingOrder) {
    using QV::AsyncRuntimeAgent;
    using QV::AsyncRuntimeBase;
    using QV::DeviceHandlerBase;
    using QV::RuntimeAgentIf;
    // Destructors take two slots (complete and deleting) where they are declared.
    const SlotCase cases[] = {
        {"RuntimeAgentIf::Configure", slotOf(&RuntimeAgentIf::Configure), 2},
        {"RuntimeAgentIf::Forward", slotOf(&RuntimeAgentIf::Forward), 3},
        {"RuntimeAgentIf::forwardAsync", slotOf(&RuntimeAgentIf::forwardAsync), 4},
        {"AsyncRuntimeAgent::doConfigure", slotOf(&AsyncRuntimeAgent::doConfigure), 5},
        {"AsyncRuntimeBase::getSupportedDeviceTypes",
         slotOf(&AsyncRuntimeBase::getSupportedDeviceTypes), 0},
        {"AsyncRuntimeBase::getDeviceStatus", slotOf(&AsyncRuntimeBase::getDeviceStatus), 1},
        {"AsyncRuntimeBase::asyncAgentInstanceCreate",
         slotOf(&AsyncRuntimeBase::asyncAgentInstanceCreate), 2},
        {"AsyncRuntimeBase::deviceCtrl", slotOf(&AsyncRuntimeBase::deviceCtrl), 3},
        {"AsyncRuntimeBase::deviceHandlerCreate", slotOf(&AsyncRuntimeBase::deviceHandlerCreate),
         4},
        {"AsyncRuntimeBase::forwardAsync", slotOf(&AsyncRuntimeBase::forwardAsync), 7},
        {"AsyncRuntimeBase::initialize", slotOf(&AsyncRuntimeBase::initialize), 8},
        {"AsyncRuntimeBase::terminate", slotOf(&AsyncRuntimeBase::terminate), 9},
        {"DeviceHandlerBase::forwardAsync", slotOf(&DeviceHandlerBase::forwardAsync), 0},
        {"DeviceHandlerBase::inferenceLoopCleanup",
         slotOf(&DeviceHandlerBase::inferenceLoopCleanup), 1},
        {"DeviceHandlerBase::taskScore", slotOf(&DeviceHandlerBase::taskScore), 4},
    };
    // EXPECT rather than ASSERT, so one run names every operation that has moved.
    for (const SlotCase& entry : cases) {
        EXPECT_EQ(entry.slot, entry.expected) << entry.operation;
    }
}

// Frame and job start at -1, which keeps 0 usable as a real number. The batch size of a bare
// record is 1, while the agent fills in 8 when the parameters give none. The details are JSON
// null, not an empty object.
TEST(TaskRecord, FreshTaskHoldsTheInitialValues) {
    const QV::AsyncTask task;
    EXPECT_EQ(task.taskId, 0u);
    EXPECT_EQ(task.deviceMask, 0u);
    EXPECT_EQ(task.eagerBatchSize, 1u);
    EXPECT_TRUE(task.deviceType.empty());
    EXPECT_TRUE(task.modelPath.empty());
    EXPECT_FALSE(task.modelData);
    EXPECT_FALSE(task.modelParams);
    EXPECT_TRUE(task.inputs.empty());
    EXPECT_EQ(task.info.frame, -1);
    EXPECT_EQ(task.info.job, -1);
    EXPECT_EQ(task.info.opaque, 0u);
    EXPECT_TRUE(task.info.details.is_null());
    EXPECT_TRUE(task.info.errorMessage.empty());
    EXPECT_FALSE(task.callback);
    EXPECT_TRUE(task.outputs.tensors.empty());
    EXPECT_FALSE(task.outputs.buffer);
}

// Tests and hosts that look the entry up by its text depend on this exact spelling.
TEST(TaskRecord, TagNamesTheInferenceDuration) {
    EXPECT_EQ(QV::RuntimeAgentIf::TAG_INFERENCE_DURATION, "CoreInferenceDuration_ms");
}

}  // namespace
