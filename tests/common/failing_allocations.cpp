#include "failing_allocations.h"

#include <cstdlib>
#include <new>

namespace {

thread_local size_t allocations = 0;
thread_local size_t failFrom = 0;

}  // namespace

namespace QVTest {

size_t& allocationCount() noexcept {
    return allocations;
}

size_t& failAllocationsFrom() noexcept {
    return failFrom;
}

}  // namespace QVTest

// The replacements pair malloc with free; g++ sees the library's `new` inlined into a call of
// this `delete` and takes the pair for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t bytes) {
    ++allocations;
    if (failFrom != 0 && allocations >= failFrom) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(bytes != 0 ? bytes : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}

#pragma GCC diagnostic pop
