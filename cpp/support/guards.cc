#include "support/guards.h"

#include "support/pyutil.h"

namespace tvr {

void fatal_exit(py::handle logger, py::handle text) {
  call_method(logger, TVR_STR("error"), text);
  exit_failure();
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
