#include "velqo/sim/libc_identity.hpp"

// Any C library header defines __GLIBC__ on the GNU C library.
#include <cstdlib>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace velqo::sim {

LibcIdentity libc_identity() {
#if defined(__GLIBC__)
  return LibcIdentity{"glibc", gnu_get_libc_version()};
#else
  // No portable run-time query; a guessed name would be worse than none.
  return LibcIdentity{"unknown", ""};
#endif
}

}  // namespace velqo::sim
