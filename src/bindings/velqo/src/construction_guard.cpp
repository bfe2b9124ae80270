// No pure-Python call sequence may reach an object whose C++ constructor never
// ran: X.__new__(X) alone would give one, and any use of it reads
// uninitialised memory. Allocation is therefore allowed only as part of a
// call of the class itself, X(...), which always runs __init__ next.
#include <string>

#include "bindings.hpp"

namespace velqo::bindings {
namespace {

// The class whose call is allocating right now on this thread; cleared by the
// allocation it permits, so __init__ code cannot allocate a bare object.
thread_local PyTypeObject* t_class_being_called = nullptr;
ternaryfunc g_metaclass_call = nullptr;
newfunc g_allocate = nullptr;

PyObject* call_class(PyObject* cls, PyObject* args, PyObject* kwargs) {
  PyTypeObject* const outer = t_class_being_called;
  t_class_being_called = reinterpret_cast<PyTypeObject*>(cls);
  PyObject* result = g_metaclass_call(cls, args, kwargs);
  t_class_being_called = outer;
  return result;
}

PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (t_class_being_called != type) {
    PyErr_Format(PyExc_TypeError,
                 "%s.__new__() on its own would make an object whose constructor never ran; "
                 "call %s(...) instead",
                 type->tp_name, type->tp_name);
    return nullptr;
  }
  t_class_being_called = nullptr;
  return g_allocate(type, args, kwargs);
}

}  // namespace

void def_construction_guard(py::module_& m) {
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    py::handle value = item.second;
    if (!PyType_Check(value.ptr())) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
    if (py::detail::get_type_info(type) == nullptr) continue;  // not a bound class
    if (py::hasattr(value, "__setstate__")) {
      // Unpickling allocates bare and constructs in __setstate__. The
      // enumerations, the only classes that pickle, are rebuilt by a call of
      // the class instead; anything else that pickles is left as it is.
      if (!py::hasattr(value, "__members__")) continue;
      py::setattr(value, "__reduce__",
                  py::cpp_function(
                      [](const py::object& member) {
                        return py::make_tuple(py::type::of(member),
                                              py::make_tuple(py::int_(member)));
                      },
                      py::is_method(value)));
    }
    if (g_allocate == nullptr) g_allocate = type->tp_new;
    if (type->tp_new != g_allocate) continue;  // allocates in its own way
    // Every bound class shares one metaclass; its call is what marks an
    // allocation as part of a construction.
    PyTypeObject* metaclass = Py_TYPE(value.ptr());
    if (metaclass->tp_call != call_class) {
      if (g_metaclass_call != nullptr) continue;
      g_metaclass_call = metaclass->tp_call;
      metaclass->tp_call = call_class;
      PyType_Modified(metaclass);
    }
    type->tp_new = guarded_new;
    PyType_Modified(type);
  }
}

}  // namespace velqo::bindings
