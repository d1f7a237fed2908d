#pragma once
/// The model loads of a run as the plug-in's own trace points record them: each unit's
/// scheduling thread opens the scope "Axelera_Runtime::Axelera_DeviceHandler::modelLoad" around a
/// switch of its core to another model (waiting for the previous model's last frames, unloading
/// it, connecting and loading the new one), and names itself with the message
/// "Axelera_Runtime::Axelera_DeviceHandler::inferenceLoopCleanup" ("unit=<u>, card=<c>,
/// core=<k>") as its loop ends. Fed with the trace text lines of one plug-in runtime's life, it
/// tells per unit how many loads started in a stretch of time and how long they took.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace QV::Host {

/// The loads of one unit in a stretch of time.
struct UnitLoads {
    int32_t unit = 0;
    uint64_t card = 0;
    uint64_t loads = 0;
    double loadMs = 0.0;                     ///< their scopes' durations, added up
    std::map<std::string, uint64_t> models;  ///< model (file stem) and how often it was loaded
};

/// Model loads read from trace text lines. Lines come from one writer (a tracing facility's
/// worker, through `stream()`); the figures are read once that writer is done.
class ModelLoadLog {
  public:
    ModelLoadLog();
    ~ModelLoadLog();
    ModelLoadLog(const ModelLoadLog&) = delete;
    ModelLoadLog& operator=(const ModelLoadLog&) = delete;

    /// Takes one trace text line (its newline may be there or not); other lines are ignored.
    void addLine(std::string_view line);

    /// A stream that hands every line written to it to `addLine`; lines beyond 4 KiB are cut.
    std::ostream& stream();

    /// Whether some unit named its thread: without that no load can be told to a unit.
    bool unitsKnown() const { return !unitOfThread.empty(); }

    /// Every unit that named its thread, in unit order, with the loads whose scope was entered
    /// at or after `fromUs` and before `toUs` (wall-clock microseconds since the Unix epoch, as
    /// trace records are stamped). Loads on threads that named no unit are left out; see
    /// `unattributedLoads`.
    std::vector<UnitLoads> unitLoads(double fromUs, double toUs) const;

    /// Loads of that stretch on threads that named no unit.
    uint64_t unattributedLoads(double fromUs, double toUs) const;

  private:
    struct Load {
        std::string thread;
        double startUs = 0.0;
        double durationUs = 0.0;
        std::string model;
    };
    struct Unit {
        int32_t unit = 0;
        uint64_t card = 0;
    };
    class LineBuffer;

    std::map<std::string, Load> openLoads;  // by thread
    std::vector<Load> loads;
    std::map<std::string, Unit> unitOfThread;
    std::unique_ptr<LineBuffer> buffer;
    std::unique_ptr<std::ostream> output;
};

}  // namespace QV::Host
