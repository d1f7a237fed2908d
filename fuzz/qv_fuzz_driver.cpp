/// The libFuzzer driver of every fuzz target: a private HOME, then each input through the
/// target's entry. The build compiles it once per target (qv_add_fuzzer in fuzz/CMakeLists.txt)
/// with:
/// - QV_FUZZ_ENTRY, the target's entry (a `QVFuzz::...Entry` of qv_fuzz_entries.h);
/// - QV_FUZZ_HOME_IN_MEMORY, 1 for a target that writes a file on every run (its HOME then lies
///   under /dev/shm), else 0;
/// - optionally QV_FUZZ_WARM_UP, an input run once before fuzzing starts, for a target that loads
///   code on its first run whose coverage counters must be known from the first fuzzed input.

#include "qv_fuzz_entries.h"
#include "qv_fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#if !defined(QV_FUZZ_ENTRY) || !defined(QV_FUZZ_HOME_IN_MEMORY)
#error "the build defines QV_FUZZ_ENTRY and QV_FUZZ_HOME_IN_MEMORY for each fuzz target"
#endif

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    QVFuzz::useTemporaryHome(QV_FUZZ_HOME_IN_MEMORY != 0);
#if defined(QV_FUZZ_WARM_UP)
    constexpr std::string_view warmUp = QV_FUZZ_WARM_UP;
    (void)QV_FUZZ_ENTRY(reinterpret_cast<const uint8_t*>(warmUp.data()), warmUp.size());
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return QV_FUZZ_ENTRY(data, size);
}
