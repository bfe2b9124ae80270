// The one place that decides, at run time, which instruction set the block
// kernels use. Private to the core.
#pragma once

#include "velqo/portable/lanes.hpp"

// Four-lane AVX2 kernels are built beside the two-lane ones on x86-64 with
// vector extensions. AVX2 only, not FMA: the same separately rounded
// operations, so the same bits.
#if defined(VELQO_VECTOR_LANES) && defined(__x86_64__)
#define VELQO_AVX2_KERNELS 1
#define VELQO_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace velqo::internal {

// Whether the processor runs AVX2 and the operating system saves its
// registers; asked once, then cached. False where no AVX2 kernels are built.
bool processor_has_avx2();

}  // namespace velqo::internal
