// Hints that keep the portable routines' rare paths (huge, tiny, non-finite
// arguments) out of the way of their common path, and their shared kernels
// inside each caller. They change speed only, never a result.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define VELQO_PORTABLE_UNLIKELY(condition) __builtin_expect(static_cast<bool>(condition), 0)
#define VELQO_PORTABLE_NOINLINE __attribute__((noinline))
#define VELQO_PORTABLE_COLD __attribute__((cold))
// After a lambda's parameter list.
#define VELQO_PORTABLE_LAMBDA_INLINE __attribute__((always_inline))
#define VELQO_PORTABLE_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VELQO_PORTABLE_UNLIKELY(condition) (condition)
#define VELQO_PORTABLE_NOINLINE
#define VELQO_PORTABLE_COLD
#define VELQO_PORTABLE_LAMBDA_INLINE
#define VELQO_PORTABLE_ALWAYS_INLINE inline
#endif
