#include "qv_vendor_loop.h"

#include "axelera_model.h"
#include "axelera_runtime_library.h"
#include "axelera_vendor_handles.h"
#include "qv_error_handling.h"
#include "qv_process_cpu_time.h"
#include "qv_tensor.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace QV::Host {
namespace {

// The loop binds the library and loads its models with the plug-in's own code (`LibLoader`,
// `AxeleraModel`), so that the comparison measures what the plug-in adds around the device run
// and nothing else. The binding it fills is this program's copy of `AX_lib`, not the plug-in's:
// the program exports none of its names, so the plug-in's references stay within the plug-in,
// and the program's were resolved to its own copy when it was linked.

/// Held for the whole of one loop: each loop binds `AX_lib` afresh, which must not happen under
/// another loop's runs.
std::mutex loopMutex;

/// Binds `AX_lib` to the library at `libraryPath`, turning the binding's report into the loop's
/// error: the loop's line first, the report on the lines after.
void bindLibrary(const std::string& libraryPath) {
    try {
        AX_lib.load(libraryPath.c_str());
    } catch (const QV::QVException& report) {
        throw std::runtime_error("cannot load vendor library " + libraryPath + "\n" +
                                 report.what());
    }
}

/// One core: the model loaded on it as the plug-in loads it (its own context, connection and
/// instance), and the byte sizes of the model's device tensors.
struct CoreLoop {
    AxeleraModel model;
    std::vector<size_t> inputBytes;
    std::vector<size_t> outputBytes;
};

std::string lastError(axrContext* context) {
    const char* text = AXR_CALL(axr_last_error_string, context);
    return text != nullptr && *text != '\0' ? text : "no error text";
}

std::unique_ptr<CoreLoop> prepareCore(const std::string& modelPath, uint64_t card) {
    auto core = std::make_unique<CoreLoop>();
    try {
        core->model.loadModelInstance(modelPath, card);
    } catch (const QV::QVException& report) {
        throw std::runtime_error("vendor library cannot load " + modelPath + " on card " +
                                 std::to_string(card) + "\n" + report.what());
    }
    // The model holds signed 8-bit tensors only (its load refuses others).
    for (const TensorDescriptor& input : core->model.inputs) {
        core->inputBytes.push_back(QV::tensorBufferSize(input.shape, sizeof(int8_t)).bytes);
    }
    for (const TensorDescriptor& output : core->model.outputs) {
        core->outputBytes.push_back(QV::tensorBufferSize(output.shape, sizeof(int8_t)).bytes);
    }
    return core;
}

/// The pre-padded buffers of one thread and their run arguments.
struct ThreadBuffers {
    // Holds the inputs first, then the outputs. The arguments below point into these vectors, so
    // they are valid only while this object lives and the vectors are not resized.
    std::vector<std::vector<int8_t>> bytes;
    std::vector<axrArgument> inputs;
    std::vector<axrArgument> outputs;

    explicit ThreadBuffers(const CoreLoop& core) {
        for (const size_t size : core.inputBytes) {
            // The bytes start at zero and no code here fills them, so the first run of a thread
            // gets all-zero input.
            bytes.emplace_back(size);
        }
        for (const size_t size : core.outputBytes) {
            bytes.emplace_back(size);
        }
        for (size_t index = 0; index < bytes.size(); ++index) {
            const axrArgument argument{bytes[index].data(), 0, {0, 0}};
            (index < core.inputBytes.size() ? inputs : outputs).push_back(argument);
        }
    }
};

uint64_t listedCards(const std::string& libraryPath) {
    const AxeleraContextHandle probe(AXR_CALL(axr_create_context));
    axrDeviceInfo* devices = nullptr;
    const uint64_t cards = AXR_CALL(axr_list_devices, probe.get(), &devices);
    if (cards == 0) {
        throw std::runtime_error("vendor library " + libraryPath + " lists no card");
    }
    return cards;
}

/// One thread of the loop: the core it asks and how many runs.
struct LoopThread {
    size_t model = 0;
    size_t core = 0;  // index into the loop's cores
    uint64_t runs = 0;
};

VendorPartitionReport runPartition(uint64_t cards, const std::vector<VendorLoopModel>& models,
                                   uint64_t coresPerCard, uint64_t threadsPerCore) {
    threadsPerCore = std::max<uint64_t>(threadsPerCore, 1);
    std::vector<std::unique_ptr<CoreLoop>> cores;
    std::vector<LoopThread> plan;
    std::vector<bool> taken(cards * coresPerCard, false);
    for (size_t model = 0; model < models.size(); ++model) {
        const VendorLoopModel& entry = models[model];
        if (entry.cores.empty()) {
            throw std::runtime_error("model " + entry.modelPath + " is given no core");
        }
        const size_t firstCore = cores.size();
        for (const uint32_t core : entry.cores) {
            if (core >= taken.size() || taken[core]) {
                throw std::runtime_error(
                    "core " + std::to_string(core) +
                    (core >= taken.size()
                         ? " is on none of the " + std::to_string(cards) + " listed cards"
                         : " is given to two models"));
            }
            taken[core] = true;
            cores.push_back(prepareCore(entry.modelPath, core / coresPerCard));
        }
        const uint64_t threads = entry.cores.size() * threadsPerCore;
        for (uint64_t thread = 0; thread < threads; ++thread) {
            const uint64_t runs =
                entry.frames / threads + (thread < entry.frames % threads ? 1 : 0);
            // Thread t serves core t mod cores, so every core has its share of the threads.
            plan.push_back({model, firstCore + thread % entry.cores.size(), runs});
        }
    }

    VendorPartitionReport report;
    report.models.resize(models.size());
    std::mutex resultMutex;
    std::vector<uint64_t> failed(models.size(), 0);                      // guarded by resultMutex
    std::vector<std::map<std::string, uint64_t>> errors(models.size());  // guarded by resultMutex
    std::vector<std::chrono::steady_clock::time_point> ended(models.size());  // guarded likewise
    std::latch ready(static_cast<std::ptrdiff_t>(plan.size() + 1));
    std::vector<std::thread> threads;
    for (const LoopThread& work : plan) {
        threads.emplace_back([&, work] {
            const CoreLoop& loop = *cores[work.core];
            ThreadBuffers buffers(loop);
            // The bound function itself, fetched before the clock starts: what is measured is
            // the library's run alone.
            const auto runInstance = AX_lib.axr_run_model_instance;
            axrModelInstance* const instance = loop.model.instance.get();
            ready.arrive_and_wait();
            for (uint64_t run = 0; run < work.runs; ++run) {
                const int32_t status =
                    runInstance(instance, buffers.inputs.data(), buffers.inputs.size(),
                                buffers.outputs.data(), buffers.outputs.size());
                if (status != 0) {
                    const std::string text = lastError(AXR_CALL(axr_get_context, instance));
                    std::lock_guard lock(resultMutex);
                    ++failed[work.model];
                    ++errors[work.model][text];
                }
            }
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(resultMutex);
            ended[work.model] = std::max(ended[work.model], now);
        });
    }
    ready.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    for (auto& thread : threads) {
        thread.join();
    }
    VendorLoopReport& total = report.total;
    total.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = processCpuSeconds() - cpuStart;
    total.cards = cards;
    total.cores = cores.size();
    total.threads = plan.size();
    for (size_t model = 0; model < models.size(); ++model) {
        VendorLoopReport& part = report.models[model];
        part.cards = cards;
        part.cores = models[model].cores.size();
        part.threads = part.cores * threadsPerCore;
        part.frames = models[model].frames;
        part.failed = failed[model];
        part.errors = errors[model];
        part.wallSeconds =
            std::max(0.0, std::chrono::duration<double>(ended[model] - start).count());
        part.framesPerSecond =
            total.wallSeconds > 0.0 ? static_cast<double>(part.frames) / total.wallSeconds : 0.0;
        total.frames += part.frames;
        total.failed += part.failed;
        for (const auto& [text, count] : part.errors) {
            total.errors[text] += count;
        }
    }
    total.framesPerSecond =
        total.wallSeconds > 0.0 ? static_cast<double>(total.frames) / total.wallSeconds : 0.0;
    total.cpuMicrosecondsPerFrame =
        total.frames > 0 ? cpuSeconds * 1e6 / static_cast<double>(total.frames) : 0.0;
    for (VendorLoopReport& part : report.models) {
        part.cpuMicrosecondsPerFrame = total.cpuMicrosecondsPerFrame;
    }
    return report;
}

}  // namespace

void checkVendorLibrary(const std::string& libraryPath) {
    const std::lock_guard lock(loopMutex);
    bindLibrary(libraryPath);
}

VendorLoopReport runVendorLoop(const std::string& libraryPath, const std::string& modelPath,
                               uint64_t frames, uint64_t coresPerCard, uint64_t threadsPerCore) {
    const std::lock_guard lock(loopMutex);
    bindLibrary(libraryPath);
    const uint64_t cards = listedCards(libraryPath);
    VendorLoopModel everyCore{modelPath, {}, frames};
    for (uint64_t core = 0; core < cards * coresPerCard; ++core) {
        everyCore.cores.push_back(static_cast<uint32_t>(core));
    }
    return runPartition(cards, {everyCore}, coresPerCard, threadsPerCore).total;
}

VendorPartitionReport runVendorPartition(const std::string& libraryPath,
                                         const std::vector<VendorLoopModel>& models,
                                         uint64_t coresPerCard, uint64_t threadsPerCore) {
    const std::lock_guard lock(loopMutex);
    bindLibrary(libraryPath);
    return runPartition(listedCards(libraryPath), models, coresPerCard, threadsPerCore);
}

}  // namespace QV::Host
