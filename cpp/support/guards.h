// The exception policy and the fatal path shared by every module.
//
// Guards catch py::error_already_set only, and only Exception subclasses:
// SystemExit and KeyboardInterrupt travel on untouched.
#pragma once

#include <pybind11/pybind11.h>

namespace tvr {

namespace py = pybind11;

inline bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Logs `text` (a str, e.g. tvr::cat's result) at error level and ends the
// process with a failure status through the host's quit(1), looked up at
// call time. Returns only when quit() itself returns.
void fatal_exit(py::handle logger, py::handle text);

// Ends the process with status 1 through the host's quit(1), looked up at
// call time (sys.exit(1) where the site module installed no quit()).
void exit_failure();

// Whether the host's `assert` statements run: false under `python -O`
// (sys.flags.optimize), where the checks a bare assertion stands for are
// skipped as Python skips them.
bool assertions_enabled();

// Raises `exc_type(text)` with a ready str (tvr::cat's result).
[[noreturn]] inline void raise(py::handle exc_type, py::handle text) {
  PyErr_SetObject(exc_type.ptr(), text.ptr());
  throw py::error_already_set();
}

}  // namespace tvr
