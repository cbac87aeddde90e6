#include "support/guards.h"

#include "support/pyutil.h"

namespace tvr {

void fatal_exit(py::handle logger, py::handle text) {
  logger.attr("error")(text);
  py::module_ builtins = py::module_::import("builtins");
  // quit() is installed by the site module; a host started with -S lacks it.
  if (py::hasattr(builtins, "quit")) {
    builtins.attr("quit")(1);
  } else {
    py::module_::import("sys").attr("exit")(1);
  }
}

void sink(py::handle historian, py::handle category, py::handle category_sub, const py::dict &data) {
  py::dict kwargs;
  kwargs[TVR_STR("category")] = category;
  kwargs[TVR_STR("category_sub")] = category_sub;
  kwargs[TVR_STR("data")] = data;
  call_kw(get_attr(historian, TVR_STR("sink")), kwargs);
}

}  // namespace tvr
