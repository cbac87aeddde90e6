#include "support/guards.h"

namespace tvr {

void fatal_exit(py::handle logger, const std::string &text) {
  logger.attr("error")(text);
  py::module_ builtins = py::module_::import("builtins");
  // quit() is installed by the site module; a host started with -S lacks it.
  if (py::hasattr(builtins, "quit")) {
    builtins.attr("quit")(1);
  } else {
    py::module_::import("sys").attr("exit")(1);
  }
}

void sink(py::handle historian, const char *category, const char *category_sub, const py::dict &data) {
  historian.attr("sink")(py::arg("category") = category, py::arg("category_sub") = category_sub,
                         py::arg("data") = data);
}

}  // namespace tvr
