#pragma once
/// The kernel tables of each instruction set. Each is defined in a file of its own, which the
/// build compiles for that instruction set (axelera_tensor_padding_<set>.cpp); only the dispatch
/// in axelera_tensor_padding_kernels.cpp hands them out, once it has checked that the processor
/// runs them, since no code of those files may run before that check.

#include "axelera_tensor_padding_kernels.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#define QV_PADDING_HAVE_X86_VARIANTS 1
#endif

namespace AxeleraPadding::variants {

/// The portable variant.
extern const PaddingKernels kPortable;

#if defined(QV_PADDING_HAVE_X86_VARIANTS)
/// The AVX2 variant.
extern const PaddingKernels kAvx2;
/// The AVX-512 variant.
extern const PaddingKernels kAvx512;

/// The AVX2 loops, which the AVX-512 variant runs too.
void flipCopyAvx2(uint8_t* dst, const uint8_t* src, size_t count);
void padPixelsAvx2(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels, size_t before,
                   size_t after);
void depadPixelsAvx2(uint8_t* dst, const uint8_t* src, size_t pixels, size_t channels,
                     size_t before, size_t after);
#endif

}  // namespace AxeleraPadding::variants
