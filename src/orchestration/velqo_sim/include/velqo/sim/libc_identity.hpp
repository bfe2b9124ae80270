// The C library the process runs against, read at run time. The trajectory
// hashes depend on the maths library, so a manifest records it.
#pragma once

#include <string>

namespace velqo::sim {

struct LibcIdentity {
  std::string id;       // "glibc", or "unknown" where it cannot be told
  std::string version;  // as the library reports it at run time; may be empty
};

// Queried on every call, never cached at build time.
LibcIdentity libc_identity();

}  // namespace velqo::sim
