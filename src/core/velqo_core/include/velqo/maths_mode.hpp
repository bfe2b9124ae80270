// Which maths routines a model computes with (velqo/maths.hpp has the two
// policies), as the public interface names it.
#pragma once

#include <cstdint>

namespace velqo {

enum class Maths : std::int32_t {
  kCLibrary = 0,  // the C library's routines; the default
  kPortable = 1,  // velqo's own routines; the same bits everywhere
};

// "c_library", "portable", or "unknown" for any other value.
inline const char* to_string(Maths maths) {
  switch (maths) {
    case Maths::kCLibrary: return "c_library";
    case Maths::kPortable: return "portable";
  }
  return "unknown";
}

}  // namespace velqo
