// Hosts call the agents, the runtime and the handlers through their virtual tables, so the slot
// of every virtual operation is part of the host interface.

#include "framework_test_support.h"
#include "qv_plugin_async_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte offset of its slot.
template <typename MemberFunction>
std::ptrdiff_t slotOf(MemberFunction function) {
    static_assert(sizeof(MemberFunction) == 2 * sizeof(uintptr_t));
    uintptr_t words[2];
    std::memcpy(words, &function, sizeof(words));
    if ((words[0] & 1u) == 0) {
        return -1;
    }
    return static_cast<std::ptrdiff_t>((words[0] - 1) / sizeof(void*));
}

struct SlotCase {
    const char* operation;
    std::ptrdiff_t slot;
    std::ptrdiff_t expected;
};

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
    for (const SlotCase& entry : cases) {
        EXPECT_EQ(entry.slot, entry.expected) << entry.operation;
    }
}

// A task the agent has not filled in must run nowhere: its mask allows no handler, whatever its
// device type. The same task with a handler's bit is eligible, so the scores below can tell.
TEST(TaskRecord, AFreshTaskIsEligibleForNoHandler) {
    for (const uint64_t index : {uint64_t{0}, uint64_t{1}, uint64_t{63}, uint64_t{64}}) {
        SCOPED_TRACE("handler " + std::to_string(index));
        QVTest::TestHandler handler("METIS", index, {});
        const auto fresh = std::make_shared<QV::AsyncTask>();
        EXPECT_EQ(handler.taskScore(fresh, fresh, 0), 0);
        fresh->deviceType = "METIS";
        EXPECT_EQ(handler.taskScore(fresh, fresh, 0), 0) << "a zero mask allows nobody";
        fresh->deviceMask = handler.mask();
        EXPECT_GT(handler.taskScore(fresh, fresh, 0), 0);
    }
}

// Only a handler calls a task back; a task that is dropped (a queue cleared, a runtime torn
// down before it ran) goes without its callback.
TEST(TaskRecord, DestroyingATaskNeverCallsItsCallback) {
    int calls = 0;
    {
        QV::AsyncTask task;
        task.callback = [&calls](QV::RuntimeAgentIf::TensorContainer&&,
                                 QV::RuntimeAgentIf::TaskInfo&&) { ++calls; };
        task.inputs.resize(2);
    }
    EXPECT_EQ(calls, 0);
}

TEST(TaskRecord, TagNamesTheInferenceDuration) {
    EXPECT_EQ(QV::RuntimeAgentIf::TAG_INFERENCE_DURATION, "CoreInferenceDuration_ms");
}

}  // namespace
