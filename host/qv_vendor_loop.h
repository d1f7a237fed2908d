#pragma once
/// The limit the plug-in is measured against: the vendor runtime library driven directly, one
/// model instance per card core, each run in a loop by one or more threads on their own
/// pre-padded buffers.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QV::Host {

/// What the direct loop measured.
struct VendorLoopReport {
    uint64_t cards = 0;    ///< listed by the library
    uint64_t cores = 0;    ///< the loop ran on
    uint64_t threads = 0;  ///< `threadsPerCore` per core
    uint64_t frames = 0;   ///< runs that returned, successful or not
    uint64_t failed = 0;
    std::map<std::string, uint64_t> errors;  ///< distinct error texts and their counts
    double wallSeconds = 0.0;                ///< from the first run to the last
    double framesPerSecond = 0.0;
    double cpuMicrosecondsPerFrame = 0.0;  ///< process CPU time during the loop (the library's)
};

/// Opens the vendor library at `libraryPath` and binds its functions as `runVendorLoop` does,
/// so that a library the loop could not use is told before anything is measured; the library
/// stays open until a loop binds another file. Throws `std::runtime_error` "cannot load vendor
/// library <path>", followed on the next lines by the binding's report (the library cannot be
/// opened or lacks a function).
void checkVendorLibrary(const std::string& libraryPath);

/// Opens the vendor library at `libraryPath`, loads the model at `modelPath` once per core
/// (`coresPerCard` per listed card) and runs `frames` runs in total, spread evenly over
/// `threadsPerCore` threads per core, so that each core has that many runs asked for at any time
/// (the library serialises the runs of one instance). The library is bound and each core's model
/// loaded by the back end's own code (`LibLoader::load`, `AxeleraModel::loadModelInstance`: its
/// own context, connection and instance, the "manifest.json" beside the model read and checked),
/// into this program's copy of the binding, apart from any plug-in's. Each thread's buffers are
/// allocated and zero-filled before the clock starts. One loop at a time in a process: a second
/// waits for the first. Blocks until done. Throws `std::runtime_error` as `checkVendorLibrary`,
/// "vendor library <path> lists no card", or "vendor library cannot load <model> on card <n>"
/// followed by the model load's report.
VendorLoopReport runVendorLoop(const std::string& libraryPath, const std::string& modelPath,
                               uint64_t frames, uint64_t coresPerCard = 4,
                               uint64_t threadsPerCore = 1);

/// One model of a direct loop on a partition of the cores: its file, the cores it has (core k is
/// core k mod `coresPerCard` of card k / `coresPerCard`) and the runs it makes.
struct VendorLoopModel {
    std::string modelPath;
    std::vector<uint32_t> cores;
    uint64_t frames = 0;
};

/// What a partitioned direct loop measured: the whole and each model.
struct VendorPartitionReport {
    /// Every model's runs together; `framesPerSecond` is all of them over the wall time until
    /// the last model's last run.
    VendorLoopReport total;
    /// Each model's runs; its `framesPerSecond` counts them over that same wall time, as a
    /// model's part of one mixed stream (its own `wallSeconds` ends with its last run).
    std::vector<VendorLoopReport> models;
};

/// As `runVendorLoop`, with each model on its own cores, all at once: `threadsPerCore` threads
/// per core run the model's `frames` runs, spread evenly. Throws `std::runtime_error` as
/// `runVendorLoop` does, and when a core is on no listed card or given to two models.
VendorPartitionReport runVendorPartition(const std::string& libraryPath,
                                         const std::vector<VendorLoopModel>& models,
                                         uint64_t coresPerCard = 4, uint64_t threadsPerCore = 1);

}  // namespace QV::Host
