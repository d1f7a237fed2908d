/*
 * Rebuilds model loads from trace text and sums them up per unit. Characters written to stream()
 * gather in LineBuffer, which passes each finished line to addLine. There an Enter line opens a
 * load for its thread and the matching Leave line moves it to the finished ones, while a separate
 * message ties a thread to its unit. The two query methods join loads and units by thread name, so
 * they need the whole trace to have been fed in first. Nothing here locks.
 */
#include "qv_model_load_log.h"

#include "axelera_trace_names.h"
#include "qv_trace_line.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <streambuf>

namespace QV::Host {
namespace {

/// Longest line kept; trace lines are at most 2047 bytes.
constexpr size_t kMaxLine = 4096;

}  // namespace

/// Collects the characters of one line and hands each finished line to the log.
class ModelLoadLog::LineBuffer : public std::streambuf {
  public:
    explicit LineBuffer(ModelLoadLog& owner) : log(owner) {}

  protected:
    // No put area is ever set, so single characters arrive here one by one. Returning not_eof
    // reports success even when the call carries no character.
    int_type overflow(int_type character) override {
        if (!traits_type::eq_int_type(character, traits_type::eof())) {
            take(traits_type::to_char_type(character));
        }
        return traits_type::not_eof(character);
    }

    // Reports the full count even when take drops characters of an overlong line, so the stream
    // does not go into a failed state.
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        for (std::streamsize index = 0; index < count; ++index) {
            take(text[index]);
        }
        return count;
    }

  private:
    void take(char character) {
        if (character == '\n') {
            log.addLine(line);
            line.clear();
        } else if (line.size() < kMaxLine) {
            line.push_back(character);
        }
    }

    ModelLoadLog& log;
    std::string line;
};

// A stream made on a null buffer starts with badbit set; rdbuf installs the real buffer and clears
// that state.
ModelLoadLog::ModelLoadLog()
    : buffer(std::make_unique<LineBuffer>(*this)), output(std::make_unique<std::ostream>(nullptr)) {
    output->rdbuf(buffer.get());
}

// Defaulted here, where LineBuffer is a complete type, as the unique_ptr needs to delete it.
ModelLoadLog::~ModelLoadLog() = default;

std::ostream& ModelLoadLog::stream() {
    return *output;
}

void ModelLoadLog::addLine(std::string_view line) {
    const std::optional<QVTrace::ParsedTraceLine> parsed = QVTrace::parseTraceLine(line);
    if (!parsed) {
        return;
    }
    if (parsed->name == kAxeleraModelLoadScope) {
        if (parsed->kind == QVTrace::TraceLineKind::Enter) {
            Load load;
            load.thread = parsed->thread;
            load.startUs = parsed->timestampUs;
            load.model = AxeleraTraceText::modelOfLoad(parsed->text.value_or(""));
            // At most one load is open per thread; a second Enter without a Leave replaces the
            // first.
            openLoads[parsed->thread] = std::move(load);
        } else if (parsed->kind == QVTrace::TraceLineKind::Leave) {
            // A Leave whose Enter was not seen is ignored, and a load that never leaves does not
            // reach loads.
            const auto open = openLoads.find(parsed->thread);
            if (open != openLoads.end()) {
                open->second.durationUs = parsed->durationUs.value_or(0.0);
                loads.push_back(std::move(open->second));
                openLoads.erase(open);
            }
        }
        return;
    }
    if (parsed->name == kAxeleraSchedulingUnitMessage && parsed->text) {
        const std::optional<int64_t> unit =
            AxeleraTraceText::numberAfter(*parsed->text, kAxeleraUnitKey);
        const std::optional<int64_t> card =
            AxeleraTraceText::numberAfter(*parsed->text, kAxeleraCardKey);
        // The range tests come before the casts below, which would otherwise change a negative or
        // too large number silently.
        if (unit && card && *unit >= 0 && *unit <= std::numeric_limits<int32_t>::max() &&
            *card >= 0) {
            unitOfThread[parsed->thread] = {static_cast<int32_t>(*unit),
                                            static_cast<uint64_t>(*card)};
        }
    }
}

std::vector<UnitLoads> ModelLoadLog::unitLoads(double fromUs, double toUs) const {
    std::map<int32_t, UnitLoads> units;
    // Entries are made from the known units first, so a unit without loads is still listed, with
    // zeros. Threads naming the same unit share one entry.
    for (const auto& [thread, unit] : unitOfThread) {
        UnitLoads& entry = units[unit.unit];
        entry.unit = unit.unit;
        entry.card = unit.card;
    }
    // Units are looked up now rather than when a load is recorded, because a thread names its unit
    // as its loop ends, after its loads.
    for (const Load& load : loads) {
        const auto unit = unitOfThread.find(load.thread);
        // The stretch is half-open, so adjoining stretches count a load once: from 1000 to 2000, a
        // start at 1000 is in and one at 2000 is out. The start alone decides, and the full
        // duration is added even if it runs past toUs.
        if (unit == unitOfThread.end() || load.startUs < fromUs || load.startUs >= toUs) {
            continue;
        }
        UnitLoads& entry = units[unit->second.unit];
        ++entry.loads;
        entry.loadMs += load.durationUs / 1000.0;
        ++entry.models[load.model];
    }
    std::vector<UnitLoads> list;
    for (auto& [index, entry] : units) {
        list.push_back(std::move(entry));
    }
    return list;
}

// Uses the same half-open test as unitLoads, so a finished load of the stretch is counted in
// exactly one of the two.
uint64_t ModelLoadLog::unattributedLoads(double fromUs, double toUs) const {
    uint64_t count = 0;
    for (const Load& load : loads) {
        if (unitOfThread.count(load.thread) == 0 && load.startUs >= fromUs && load.startUs < toUs) {
            ++count;
        }
    }
    return count;
}

}  // namespace QV::Host
