// Injected faults of a model or a card.
#include "axsim_faults.h"

namespace axsim {

const RunFault* FaultSpec::matchRun(std::uint64_t runNumber,
                                    std::optional<std::uint8_t> firstByte) const {
    for (const RunFault& rule : runFaults) {
        const bool everyHolds = rule.every == 0 || runNumber % rule.every == 0;
        const bool byteHolds = rule.firstByte < 0 || (firstByte && *firstByte == rule.firstByte);
        if (everyHolds && byteHolds) {
            return &rule;
        }
    }
    return nullptr;
}

FaultSpec parseFaults(const JsonField& field) {
    field.expectObject({"load_instance_error", "run"});
    FaultSpec faults;
    if (field.has("load_instance_error")) {
        faults.loadInstanceError = field.member("load_instance_error").asString();
    }
    if (field.has("run")) {
        const JsonField rules = field.member("run");
        for (std::size_t index = 0; index < rules.arraySize(); ++index) {
            const JsonField rule = rules.element(index);
            rule.expectObject({"every", "first_byte", "status", "error"});
            RunFault fault;
            if (rule.has("every")) {
                fault.every = rule.member("every").asUnsigned();
                if (fault.every == 0) {
                    rule.member("every").fail("expected an unsigned integer of at least 1");
                }
            }
            if (rule.has("first_byte")) {
                fault.firstByte = static_cast<int>(rule.member("first_byte").asUnsigned(255));
            }
            if (rule.has("status")) {
                fault.status = static_cast<std::int32_t>(
                    rule.member("status").asInteger(INT32_MIN, INT32_MAX));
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
    return faults;
}

}  // namespace axsim
