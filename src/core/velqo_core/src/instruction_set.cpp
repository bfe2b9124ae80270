/*
 * Queries the processor inside a function-local static, whose initialisation C++ makes
 * thread-safe; without AVX2 kernels it's constant.
 */
#include "instruction_set.hpp"

namespace velqo::internal {

bool processor_has_avx2() {
#if defined(VELQO_AVX2_KERNELS)
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

}  // namespace velqo::internal
