#include "qv_vendor_loop.h"

#include "axelera_vendor_functions.h"
#include "axelera_vendor_records.h"
#include "qv_process_cpu_time.h"

#include <dlfcn.h>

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

// The vendor library's functions, bound by name for the direct loop alone; the records they
// exchange are the plug-in's own declarations.
struct VendorLibrary {
    AXR_FUNCTIONS(AXR_FUNCTION_POINTER_MEMBER)
};

template <typename Function>
void bind(void* handle, Function& function, const char* name, const std::string& path) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        throw std::runtime_error("vendor library " + path + " does not export " + name);
    }
    function = reinterpret_cast<Function>(symbol);
}

VendorLibrary bindLibrary(void* handle, const std::string& path) {
    VendorLibrary library{};
#define AXR_BIND_POINTER(name, returnType, parameters) bind(handle, library.name, #name, path);
    AXR_FUNCTIONS(AXR_BIND_POINTER)
#undef AXR_BIND_POINTER
    return library;
}

size_t tensorBytes(const axrTensorInfo& info) {
    size_t count = 1;
    for (uint64_t dimension = 0; dimension < info.ndims && dimension < 8; ++dimension) {
        count *= info.dims[dimension];
    }
    return count * ((info.bits + 7) / 8);
}

/// One core: its own context and instance, and the byte sizes of the model's tensors.
struct CoreLoop {
    const VendorLibrary* library = nullptr;
    axrContext* context = nullptr;
    axrModelInstance* instance = nullptr;
    std::vector<size_t> inputBytes;
    std::vector<size_t> outputBytes;

    CoreLoop() = default;
    CoreLoop(const CoreLoop&) = delete;
    CoreLoop& operator=(const CoreLoop&) = delete;
    ~CoreLoop() {
        // The instance belongs to its context and goes first.
        if (instance != nullptr) {
            library->axr_destroy(instance);
        }
        if (context != nullptr) {
            library->axr_destroy(context);
        }
    }
};

std::string lastError(const VendorLibrary& library, axrContext* context) {
    const char* text = library.axr_last_error_string(context);
    return text != nullptr && *text != '\0' ? text : "no error text";
}

std::unique_ptr<CoreLoop> prepareCore(const VendorLibrary& library, const std::string& modelPath,
                                      uint64_t card) {
    auto core = std::make_unique<CoreLoop>();
    core->library = &library;
    core->context = library.axr_create_context();
    if (core->context == nullptr) {
        throw std::runtime_error("vendor library made no context");
    }
    axrDeviceInfo* devices = nullptr;
    const uint64_t cards = library.axr_list_devices(core->context, &devices);
    if (card >= cards || devices == nullptr) {
        throw std::runtime_error("vendor library lists " + std::to_string(cards) + " cards");
    }
    axrModel* model = library.axr_load_model(core->context, modelPath.c_str());
    if (model == nullptr) {
        throw std::runtime_error("vendor library cannot load " + modelPath + ": " +
                                 lastError(library, core->context));
    }
    axrConnection* connection =
        library.axr_device_connect(core->context, &devices[card], 1, nullptr);
    if (connection == nullptr) {
        throw std::runtime_error("vendor library cannot connect to card " + std::to_string(card) +
                                 ": " + lastError(library, core->context));
    }
    core->instance = library.axr_load_model_instance(connection, model, nullptr);
    if (core->instance == nullptr) {
        throw std::runtime_error("vendor library cannot load an instance of " + modelPath + ": " +
                                 lastError(library, core->context));
    }
    const uint64_t inputCount = library.axr_num_model_inputs(model);
    const uint64_t outputCount = library.axr_num_model_outputs(model);
    for (uint64_t index = 0; index < inputCount; ++index) {
        core->inputBytes.push_back(tensorBytes(library.axr_get_model_input(model, index)));
    }
    for (uint64_t index = 0; index < outputCount; ++index) {
        core->outputBytes.push_back(tensorBytes(library.axr_get_model_output(model, index)));
    }
    return core;
}

/// The pre-padded buffers of one thread and their run arguments.
struct ThreadBuffers {
    std::vector<std::vector<int8_t>> bytes;
    std::vector<axrArgument> inputs;
    std::vector<axrArgument> outputs;

    explicit ThreadBuffers(const CoreLoop& core) {
        for (const size_t size : core.inputBytes) {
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

VendorLibrary openLibrary(const std::string& libraryPath) {
    void* handle = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        throw std::runtime_error("cannot load vendor library " + libraryPath + ": " +
                                 (reason != nullptr ? reason : "unknown reason"));
    }
    // The library stays open: it is the same file the plug-in keeps open.
    return bindLibrary(handle, libraryPath);
}

uint64_t listedCards(const VendorLibrary& library, const std::string& libraryPath) {
    axrContext* probe = library.axr_create_context();
    axrDeviceInfo* devices = nullptr;
    const uint64_t cards = library.axr_list_devices(probe, &devices);
    library.axr_destroy(probe);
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

VendorPartitionReport runPartition(const VendorLibrary& library, uint64_t cards,
                                   const std::vector<VendorLoopModel>& models,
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
            cores.push_back(prepareCore(library, entry.modelPath, core / coresPerCard));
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
            ready.arrive_and_wait();
            for (uint64_t run = 0; run < work.runs; ++run) {
                const int32_t status = library.axr_run_model_instance(
                    loop.instance, buffers.inputs.data(), buffers.inputs.size(),
                    buffers.outputs.data(), buffers.outputs.size());
                if (status != 0) {
                    const std::string text =
                        lastError(library, library.axr_get_context(loop.instance));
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
    (void)openLibrary(libraryPath);
}

VendorLoopReport runVendorLoop(const std::string& libraryPath, const std::string& modelPath,
                               uint64_t frames, uint64_t coresPerCard, uint64_t threadsPerCore) {
    const VendorLibrary library = openLibrary(libraryPath);
    const uint64_t cards = listedCards(library, libraryPath);
    VendorLoopModel everyCore{modelPath, {}, frames};
    for (uint64_t core = 0; core < cards * coresPerCard; ++core) {
        everyCore.cores.push_back(static_cast<uint32_t>(core));
    }
    return runPartition(library, cards, {everyCore}, coresPerCard, threadsPerCore).total;
}

VendorPartitionReport runVendorPartition(const std::string& libraryPath,
                                         const std::vector<VendorLoopModel>& models,
                                         uint64_t coresPerCard, uint64_t threadsPerCore) {
    const VendorLibrary library = openLibrary(libraryPath);
    return runPartition(library, listedCards(library, libraryPath), models, coresPerCard,
                        threadsPerCore);
}

}  // namespace QV::Host
