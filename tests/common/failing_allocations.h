#pragma once
/// Every heap allocation of a test program counted, and made to fail from a chosen one on, for
/// tests of what happens when memory runs out. A program gets this by linking
/// failing_allocations.cpp, whose operator new replaces the standard one.

#include <cstddef>

namespace QVTest {

/// Allocations made so far on the calling thread.
size_t& allocationCount() noexcept;

/// When not 0, the allocation whose count (see `allocationCount`) is this and every later one on
/// the calling thread fail with `std::bad_alloc`, as when memory has run out; 0 lets them all
/// succeed.
size_t& failAllocationsFrom() noexcept;

}  // namespace QVTest
