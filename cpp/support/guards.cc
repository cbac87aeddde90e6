#include "support/guards.h"

#include "support/pyutil.h"

namespace tvr {

void fatal_exit(py::handle logger, py::handle text) {
  call_method(logger, TVR_STR("error"), text);
  exit_failure();
}

bool assertions_enabled() {
  PyObject *flags = PySys_GetObject("flags");  // borrowed
  if (flags == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.flags");
    throw py::error_already_set();
  }
  return as_ssize(get_attr(py::reinterpret_borrow<py::object>(flags), TVR_STR("optimize"))) == 0;
}

void exit_failure() {
  py::module_ builtins = py::module_::import("builtins");
  // quit() is installed by the site module; a host started with -S lacks it.
  if (py::hasattr(builtins, "quit")) {
    builtins.attr("quit")(1);
  } else {
    py::module_::import("sys").attr("exit")(1);
  }
}

}  // namespace tvr
