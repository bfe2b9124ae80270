// Errors: native failures become Python exceptions with their texts unchanged.
#include <exception>
#include <stdexcept>

#include "bindings.hpp"

namespace py = pybind11;

namespace velqo::bindings {

void def_errors() {
  // Registered last so that it is tried first: the native texts reach Python
  // unchanged, as ValueError and IndexError.
  py::register_exception_translator([](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::invalid_argument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    }
  });
}

}  // namespace velqo::bindings
