// pybind11 with its type casters and its numpy arrays: what every area of the
// module includes, precompiled once for the whole module (CMakeLists.txt).
// None of velqo's own headers belong here: an edit to one would rebuild the
// precompiled header and with it every area.
#pragma once

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>
