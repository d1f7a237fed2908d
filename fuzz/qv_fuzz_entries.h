#pragma once
/// The entry of each fuzz target, shared by its libFuzzer driver and by the regression replay
/// test: each takes one input, checks every invariant of the code it drives and aborts on a broken
/// one.

#include <cstddef>
#include <cstdint>

namespace QVFuzz {

/// `JsonHelper::parse` on the whole input. Returns 0; aborts on a broken invariant.
int jsonParseEntry(const uint8_t* data, size_t size);

/// Optional and mandatory parameter lookups and the device selection of a frame on a fuzzed
/// section, index, key and document. Returns 0; aborts on a broken invariant.
int modelParamsEntry(const uint8_t* data, size_t size);

/// "qv_trace.ini" reading and group registration on a fuzzed file and group name. Returns 0;
/// aborts on a broken invariant.
int traceConfigEntry(const uint8_t* data, size_t size);

/// Padding and de-padding of the Metis back end, direct and through the pre- and postprocessing
/// of several tensors, against a reference walk. Returns 0; aborts on a broken invariant.
int tensorPaddingEntry(const uint8_t* data, size_t size);

/// The Metis model description read with a fuzzed manifest beside a fixed simulated model.
/// Returns 0; aborts on a broken invariant.
int manifestEntry(const uint8_t* data, size_t size);

/// The simulator plug-in's `deviceCtrl` export on a fuzzed request text. Returns 0; aborts on a
/// broken invariant.
int deviceCtrlEntry(const uint8_t* data, size_t size);

}  // namespace QVFuzz
