// Injected faults of a model or a card.
#include "axsim_faults.h"

namespace axsim {

namespace {

// Whether a rule with these conditions holds for run `runNumber` with input 0 beginning with
// `firstByte`.
bool conditionsHold(std::uint64_t every, int ruleByte, std::uint64_t runNumber,
                    std::optional<std::uint8_t> firstByte) {
    // Testing for 0 first also keeps the modulo from dividing by zero. With every = 3 the rule
    // holds for runs 3, 6 and 9.
    const bool everyHolds = every == 0 || runNumber % every == 0;
    // When there is no first byte, a rule that names one cannot hold, but a rule left at -1 still
    // does.
    const bool byteHolds = ruleByte < 0 || (firstByte && *firstByte == ruleByte);
    return everyHolds && byteHolds;
}

// Reads the conditions "every" and "first_byte" of `rule` into `every` and `firstByte`.
void parseConditions(const JsonField& rule, std::uint64_t& every, int& firstByte) {
    if (rule.has("every")) {
        every = rule.member("every").asUnsigned();
        // Zero is the stored form of "no condition", so accepting it here would turn the rule into
        // one that holds for any run number.
        if (every == 0) {
            rule.member("every").fail("expected an unsigned integer of at least 1");
        }
    }
    if (rule.has("first_byte")) {
        // The bound of 255 keeps the value within what a byte can equal, and an unsigned value can
        // never collide with the -1 that stands for any byte.
        firstByte = static_cast<int>(rule.member("first_byte").asUnsigned(255));
    }
}

}  // namespace

// The result points into runFaults, so it is valid only while this FaultSpec lives and the vector
// is unchanged. Order matters: a rule without conditions hides every rule listed after it.
const RunFault* FaultSpec::matchRun(std::uint64_t runNumber,
                                    std::optional<std::uint8_t> firstByte) const {
    for (const RunFault& rule : runFaults) {
        if (conditionsHold(rule.every, rule.firstByte, runNumber, firstByte)) {
            return &rule;
        }
    }
    return nullptr;
}

// Stall rules are searched separately from fault rules, so one run can match both a stall and a
// fault.
const RunStall* FaultSpec::matchStall(std::uint64_t runNumber,
                                      std::optional<std::uint8_t> firstByte) const {
    for (const RunStall& rule : runStalls) {
        if (conditionsHold(rule.every, rule.firstByte, runNumber, firstByte)) {
            return &rule;
        }
    }
    return nullptr;
}

FaultSpec parseFaults(const JsonField& field) {
    field.expectObject({"load_instance_error", "run", "stall"});
    FaultSpec faults;
    if (field.has("load_instance_error")) {
        // The optional tells an absent key from a given text, so even an empty text counts as a
        // load error.
        faults.loadInstanceError = field.member("load_instance_error").asString();
    }
    if (field.has("run")) {
        const JsonField rules = field.member("run");
        for (std::size_t index = 0; index < rules.arraySize(); ++index) {
            const JsonField rule = rules.element(index);
            rule.expectObject({"every", "first_byte", "status", "error"});
            // Each key is optional here: an empty rule object keeps the defaults and so matches
            // any run with AXR_STATUS_DEVICE_FAULT and the text "simulated device fault".
            RunFault fault;
            parseConditions(rule, fault.every, fault.firstByte);
            if (rule.has("status")) {
                fault.status = static_cast<std::int32_t>(
                    rule.member("status").asInteger(INT32_MIN, INT32_MAX));
                // Zero is AXR_STATUS_OK, which callers would read as a successful run.
                if (fault.status == 0) {
                    rule.member("status").fail("expected a non-zero status");
                }
            }
            if (rule.has("error")) {
                fault.error = rule.member("error").asString();
            }
            faults.runFaults.push_back(std::move(fault));
        }
    }
    if (field.has("stall")) {
        const JsonField rules = field.member("stall");
        for (std::size_t index = 0; index < rules.arraySize(); ++index) {
            const JsonField rule = rules.element(index);
            rule.expectObject({"every", "first_byte", "until_file"});
            RunStall stall;
            parseConditions(rule, stall.every, stall.firstByte);
            // Read without a has() test, unlike the two conditions, because a stall has no default
            // path to wait for.
            stall.untilFile = rule.member("until_file").asString();
            if (stall.untilFile.empty()) {
                rule.member("until_file").fail("expected a path");
            }
            faults.runStalls.push_back(std::move(stall));
        }
    }
    return faults;
}

}  // namespace axsim
