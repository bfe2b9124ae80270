// The interpreter lock around native work, safe when the interpreter exits
// while a daemon thread is inside that work.
#include <chrono>
#include <thread>

#include "bindings.hpp"

namespace velqo::bindings {

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

void park_if_interpreter_finalizing() {
  // The thread that finalises holds the lock and runs the destructors of
  // what is still alive (a policy's callable among them): it must go on, or
  // the process never exits. Only a thread without the lock is parked.
  if (!interpreter_finalizing() || PyGILState_Check() != 0) return;
  // The process is about to exit around this thread; nothing it could still
  // do would be seen, and any lock it holds is never asked for again.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

PyThreadState* release_interpreter_lock() {
  // Sets up pybind11's record of this thread's state, as gil_scoped_release
  // does, for gil_scoped_acquire calls made while the lock is released.
  py::detail::get_internals();
  return PyEval_SaveThread();
}

void restore_interpreter_lock(PyThreadState* state) {
  park_if_interpreter_finalizing();
  PyEval_RestoreThread(state);
}

}  // namespace velqo::bindings
