// Kept for existing users: the vector types and scalar helpers live in velqo/vectors.hpp.
#pragma once
#include "velqo/vectors.hpp"  // IWYU pragma: export
