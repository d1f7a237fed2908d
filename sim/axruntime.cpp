// The thirteen C entry points of the simulated Metis runtime library.
#include "axruntime.h"

#include "axsim_compute.h"
#include "axsim_config.h"
#include "axsim_device_clock.h"
#include "axsim_error.h"
#include "axsim_handles.h"
#include "axsim_model_description.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace axsim;

namespace {

// Lets C callers create contexts, load models, connect to cards and run model instances on
// simulated devices. Entry points look their handles up in one shared registry, and the creating
// calls add a new object there. Models, connections and instances receive the error slot of their
// context, so failure texts are read through the context's handle. A caller joins a connection and
// a model of the same context into an instance; a run of it then checks arguments, applies
// injected faults, computes the outputs and sleeps out the device time.
HandleRegistry& registry() {
    return HandleRegistry::instance();
}

// Bounds the lateness credited to the next run: a wake-up later than this is not latency.
constexpr std::int64_t maxWakeCredit = 1000 * 1000;

// Every entry point turns exceptions into its failure value: nothing may unwind into C callers.
template <class Result, class Body>
Result guarded(Result failure, const std::shared_ptr<ErrorSlot>& slot, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& error) {
        // The slot is null while no context exists to hold a text. Storing the text may itself
        // throw, and an exception leaving this noexcept function would end the process, hence the
        // inner try.
        if (slot) {
            try {
                slot->set(error.what());
            } catch (...) {
                // Out of memory for the text itself: the failure value still tells the caller.
            }
        }
    } catch (...) {
        if (slot) {
            try {
                slot->set("unknown simulator failure");
            } catch (...) {
                // As above.
            }
        }
    }
    return failure;
}

// `time` scaled, in nanoseconds; in range for every time a file may give and every scale.
std::int64_t scaledNanos(std::chrono::microseconds time, double scale) {
    return static_cast<std::int64_t>(
        std::round(static_cast<double>(time.count()) * 1000.0 * scale));
}

// Spends a load's or connect's time on the calling thread alone: no lock is held, so other
// cores' loads and runs, and other threads' calls, go on meanwhile.
void spendSwitchTime(std::int64_t startNanos, std::int64_t nanos) {
    if (nanos > 0) {
        sleepUntilNanos(startNanos + nanos);
    }
}

// Device records are compared as integers because the caller may pass any pointer, while C++
// defines pointer subtraction only within one array.
std::uintptr_t address(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer);
}

// Checks one argument record; returns the failure text, empty when it is acceptable.
std::string checkArgument(const axrArgument& argument, const TensorSpec& tensor,
                          const std::string& name) {
    // A null address is accepted for a tensor of zero bytes, since nothing is read or written
    // through it.
    if (argument.data == nullptr && tensor.byteSize != 0) {
        return name + ": null data address";
    }
    if (argument.bufferType != 0) {
        return name + ": buffer type " + std::to_string(argument.bufferType) +
               " is not supported (only 0, host memory)";
    }
    if (argument.reserved[0] != 0 || argument.reserved[1] != 0) {
        return name + ": reserved words must be zero";
    }
    return {};
}

int32_t runInstance(InstanceObject& instance, const axrArgument* inputs, uint64_t numInputs,
                    const axrArgument* outputs, uint64_t numOutputs) {
    std::lock_guard runLock(instance.runMutex);
    // The deadline counts from the start, so the work below is part of the device time. The
    // device finished the previous run at its deadline; only the operating system made that call
    // return late, so the next run may count from when the caller would have called had the
    // return been on time, though never from before that deadline. Without the credit every run
    // would lose the wake-up latency and busy instances would fall short of their ideal rate.
    const std::int64_t credit = instance.wakeLateness;
    instance.wakeLateness = 0;
    const std::int64_t start = std::max(monotonicNanos() - credit, instance.lastDeadline);
    const std::int64_t deadline = start + instance.deviceTimeNanos;
    const ModelSpec& model = *instance.model;
    const auto invalid = [&](const std::string& text) {
        instance.lastError->set("axr_run_model_instance: " + text);
        return AXR_STATUS_INVALID_ARGUMENT;
    };
    if (numInputs != model.inputs.size()) {
        return invalid("the model has " + std::to_string(model.inputs.size()) + " inputs, " +
                       std::to_string(numInputs) + " given");
    }
    if (numOutputs != model.outputs.size()) {
        return invalid("the model has " + std::to_string(model.outputs.size()) + " outputs, " +
                       std::to_string(numOutputs) + " given");
    }
    if ((numInputs != 0 && inputs == nullptr) || (numOutputs != 0 && outputs == nullptr)) {
        return invalid("null argument array");
    }
    std::vector<const std::uint8_t*> inputData(numInputs);
    std::vector<std::uint8_t*> outputData(numOutputs);
    for (std::size_t index = 0; index < numInputs; ++index) {
        std::string problem =
            checkArgument(inputs[index], model.inputs[index], "input " + std::to_string(index));
        if (!problem.empty()) {
            return invalid(problem);
        }
        inputData[index] = static_cast<const std::uint8_t*>(inputs[index].data);
    }
    for (std::size_t index = 0; index < numOutputs; ++index) {
        std::string problem =
            checkArgument(outputs[index], model.outputs[index], "output " + std::to_string(index));
        if (!problem.empty()) {
            return invalid(problem);
        }
        outputData[index] = static_cast<std::uint8_t*>(outputs[index].data);
    }

    const std::uint64_t runNumber = ++instance.runCount;
    std::optional<std::uint8_t> firstByte;
    if (numInputs != 0 && model.inputs[0].byteSize != 0) {
        firstByte = inputData[0][0];
    }
    const RunStall* stall = instance.cardFaults.matchStall(runNumber, firstByte);
    if (stall == nullptr) {
        stall = model.faults.matchStall(runNumber, firstByte);
    }
    if (stall != nullptr) {
        // A hung device, released by whoever made it: the run goes on once the file is there
        // (polled: nothing else tells), its deadline long past.
        while (::access(stall->untilFile.c_str(), F_OK) != 0) {
            sleepUntilNanos(monotonicNanos() + 2 * 1000 * 1000);
        }
    }
    const RunFault* fault = instance.cardFaults.matchRun(runNumber, firstByte);
    if (fault == nullptr) {
        fault = model.faults.matchRun(runNumber, firstByte);
    }
    if (fault != nullptr) {
        instance.lastError->set(fault->error);
        return fault->status;
    }
    computeOutputs(model, inputData, outputData);
    // Only a wait's lateness is credited; computing beyond the deadline is the run's own time.
    if (monotonicNanos() < deadline) {
        sleepUntilNanos(deadline);
        instance.wakeLateness =
            std::clamp<std::int64_t>(monotonicNanos() - deadline, 0, maxWakeCredit);
    }
    instance.lastDeadline = deadline;
    return AXR_STATUS_OK;
}

// The description of input or output `index` of `model`; all zero (and, for a bad index, the
// model's last error set) when there is none.
axrTensorInfo describeModelTensor(axrModel* model, uint64_t index, bool input) {
    axrTensorInfo none;
    std::memset(&none, 0, sizeof none);
    // Looked up outside guarded, which needs the model's error slot; an invalid handle has no
    // slot, so no text is set for it.
    auto found = registry().find<ModelObject>(model);
    if (!found) {
        return none;
    }
    return guarded<axrTensorInfo>(none, found->lastError, [&] {
        const auto& tensors = input ? found->spec->inputs : found->spec->outputs;
        if (index >= tensors.size()) {
            throw SimError(std::string(input ? "axr_get_model_input" : "axr_get_model_output") +
                           ": index " + std::to_string(index) + " is not below the " +
                           (input ? "input" : "output") + " count " +
                           std::to_string(tensors.size()));
        }
        return describeTensor(tensors[index]);
    });
}

}  // namespace

extern "C" {

// A configuration fault must not prevent the context, because its slot is where the caller reads
// the text. The guard itself gets a null slot, as none exists before the context is made.
axrContext* axr_create_context(void) {
    return guarded<axrContext*>(nullptr, nullptr, [] {
        std::string configError;
        SimConfig config;
        try {
            config = loadSimConfig();
        } catch (const SimError& error) {
            // The caller may not look at the last error after listing no cards, so say it here too.
            configError = error.what();
            std::fprintf(stderr, "axsim: %s\n", configError.c_str());
        }
        auto context = std::make_shared<ContextObject>(std::move(config));
        if (!configError.empty()) {
            context->lastError->set(configError);
        }
        return static_cast<axrContext*>(registry().add(context));
    });
}

// Passing null for devices only asks for the count. The stored pointer leads into the context's
// own array, and axr_device_connect relies on that to turn a record's address back into a card
// index.
uint64_t axr_list_devices(axrContext* context, axrDeviceInfo** devices) {
    auto found = registry().find<ContextObject>(context);
    if (devices != nullptr) {
        *devices = found && !found->devices.empty() ? found->devices.data() : nullptr;
    }
    return found ? found->devices.size() : 0;
}

axrModel* axr_load_model(axrContext* context, const char* path) {
    auto found = registry().find<ContextObject>(context);
    if (!found) {
        return nullptr;
    }
    return guarded<axrModel*>(nullptr, found->lastError, [&]() -> axrModel* {
        if (path == nullptr) {
            throw SimError("axr_load_model: null model path");
        }
        const std::string& stallUntil = found->config.loadStallUntil;
        if (!stallUntil.empty()) {
            // Announced, so that whoever stalled the load knows it waits now; then polled.
            const std::string waiting = stallUntil + ".waiting";
            if (std::FILE* announced = std::fopen(waiting.c_str(), "w")) {
                std::fclose(announced);
            }
            while (::access(stallUntil.c_str(), F_OK) != 0) {
                sleepUntilNanos(monotonicNanos() + 2 * 1000 * 1000);
            }
        }
        auto spec = std::make_shared<const ModelSpec>(loadModelSpec(path));
        auto model = std::make_shared<ModelObject>(context, found->lastError, std::move(spec));
        return static_cast<axrModel*>(registry().add(model));
    });
}

axrConnection* axr_device_connect(axrContext* context, axrDeviceInfo* device,
                                  uint64_t numSubDevices, void* properties) {
    auto found = registry().find<ContextObject>(context);
    if (!found) {
        return nullptr;
    }
    return guarded<axrConnection*>(nullptr, found->lastError, [&]() -> axrConnection* {
        const std::int64_t start = monotonicNanos();
        const std::uintptr_t base = address(found->devices.data());
        const std::uintptr_t record = address(device);
        const std::size_t count = found->devices.size();
        if (device == nullptr || count == 0 || record < base ||
            (record - base) % sizeof(axrDeviceInfo) != 0 ||
            (record - base) / sizeof(axrDeviceInfo) >= count) {
            throw SimError(
                "axr_device_connect: the device record is not one of this context's devices");
        }
        if (numSubDevices != 1) {
            throw SimError("axr_device_connect: numSubDevices must be 1, got " +
                           std::to_string(numSubDevices));
        }
        if (properties != nullptr) {
            throw SimError("axr_device_connect: properties are not supported and must be null");
        }
        const std::size_t cardIndex = (record - base) / sizeof(axrDeviceInfo);
        const SimConfig& config = found->config;
        const CardSpec& card = config.cards[cardIndex];
        spendSwitchTime(
            start, scaledNanos(card.connectTime, config.deviceTimeScale * config.loadTimeScale));
        auto connection = std::make_shared<ConnectionObject>(
            context, found->lastError, card, config.deviceTimeScale, config.loadTimeScale);
        return static_cast<axrConnection*>(registry().add(connection));
    });
}

axrModelInstance* axr_load_model_instance(axrConnection* connection, axrModel* model,
                                          void* properties) {
    auto link = registry().find<ConnectionObject>(connection);
    if (!link) {
        return nullptr;
    }
    return guarded<axrModelInstance*>(nullptr, link->lastError, [&]() -> axrModelInstance* {
        const std::int64_t start = monotonicNanos();
        auto loaded = registry().find<ModelObject>(model);
        if (!loaded) {
            throw SimError("axr_load_model_instance: invalid model handle");
        }
        if (loaded->context != link->context) {
            throw SimError(
                "axr_load_model_instance: the model and the connection belong to different "
                "contexts");
        }
        if (properties != nullptr) {
            throw SimError(
                "axr_load_model_instance: properties are not supported and must be null");
        }
        if (link->card.faults.loadInstanceError) {
            throw SimError(*link->card.faults.loadInstanceError);
        }
        if (loaded->spec->faults.loadInstanceError) {
            throw SimError(*loaded->spec->faults.loadInstanceError);
        }
        // A load that fails does so at once, like a run that fails: only a load that places the
        // model takes the model's load time.
        spendSwitchTime(start, scaledNanos(loaded->spec->loadTime,
                                           link->deviceTimeScale * link->loadTimeScale));
        auto instance = std::make_shared<InstanceObject>(
            link->context, link->lastError, loaded->spec, link->card.faults,
            scaledNanos(loaded->spec->deviceTime, link->deviceTimeScale));
        return static_cast<axrModelInstance*>(registry().add(instance));
    });
}

// No error text is set for an invalid handle, so its 0 looks the same as that of a model without
// inputs.
uint64_t axr_num_model_inputs(axrModel* model) {
    auto found = registry().find<ModelObject>(model);
    return found ? found->spec->inputs.size() : 0;
}

axrTensorInfo axr_get_model_input(axrModel* model, uint64_t index) {
    return describeModelTensor(model, index, true);
}

uint64_t axr_num_model_outputs(axrModel* model) {
    auto found = registry().find<ModelObject>(model);
    return found ? found->spec->outputs.size() : 0;
}

axrTensorInfo axr_get_model_output(axrModel* model, uint64_t index) {
    return describeModelTensor(model, index, false);
}

// An invalid handle has no error slot, so the status is its only sign. The device fault status is
// also what an exception, such as a failed allocation, turns into.
int32_t axr_run_model_instance(axrModelInstance* instance, axrArgument* inputs, uint64_t numInputs,
                               axrArgument* outputs, uint64_t numOutputs) {
    auto found = registry().find<InstanceObject>(instance);
    if (!found) {
        return AXR_STATUS_INVALID_HANDLE;
    }
    return guarded<int32_t>(AXR_STATUS_DEVICE_FAULT, found->lastError, [&] {
        return runInstance(*found, inputs, numInputs, outputs, numOutputs);
    });
}

const char* axr_last_error_string(axrContext* context) {
    // A per-thread copy: the text stays valid while other threads set new errors.
    thread_local std::string text;
    try {
        auto found = registry().find<ContextObject>(context);
        // The copy belongs to the thread and not to the context, so asking about another context
        // replaces the earlier text.
        text = found ? found->lastError->get() : "axr_last_error_string: invalid context handle";
    } catch (...) {
        return "axr_last_error_string: out of memory";
    }
    return text.c_str();
}

axrContext* axr_get_context(axrModelInstance* instance) {
    auto found = registry().find<InstanceObject>(instance);
    return found ? static_cast<axrContext*>(const_cast<void*>(found->context)) : nullptr;
}

// No error slot is at hand here, so an unknown handle and an exception from the registry both come
// back as 1 without a text.
int32_t axr_destroy(void* object) {
    if (object == nullptr) {
        return 0;
    }
    try {
        return registry().remove(object) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

}  // extern "C"
