// Portable sine, cosine, tangent, arctangent and hypot, each with an error
// below 1 ulp over the whole double range and the C99 special cases exact.
// Built only from + - * / and sqrt (correctly rounded by IEEE-754) and exact
// bit manipulation: the same bits with or without hardware FMA, at any
// optimisation level, while contraction stays off (-ffp-contract=off).
#pragma once

#include "velqo/portable/arctangent.hpp"
#include "velqo/portable/hypot.hpp"
#include "velqo/portable/sine_cosine.hpp"
