// tarvelion_ray.drill_hooks: TarvelionCallbacks, the RLlib callbacks of both
// trainers. After every training iteration and every evaluation it sends what
// RLlib hands over to the process's telemetry historian, with the secrets of
// the settings bundle in it (the result's config.env_config) hidden; the
// other hooks it declares do nothing.
#include <pybind11/pybind11.h>

#include "support/guards.h"
#include "support/redact.h"
#include "support/telemetry.h"
#include "support/pyclass.h"
#include "support/pyutil.h"

namespace py = pybind11;

namespace {

tvr::ModuleRef mod;

py::object historian() { return tvr::get_attr(mod.get(), TVR_STR("telemetry_historian")); }

// RLlib's own object is never changed: the trainer reads the result after
// train() returns.
void send(py::handle category_sub, py::handle value) {
  py::object shown = tvr::without_secrets(value);
  tvr::sink(historian(), TVR_STR("training_result"), category_sub, tvr::record(TVR_STR("result"), shown));
}

py::object on_episode_step(py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::kwargs) {
  return py::none();
}

py::object on_episode_end(py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::kwargs) {
  return py::none();
}

py::object on_evaluate_end(py::handle /*self*/, py::handle /*algorithm*/, py::handle evaluation_metrics, py::kwargs) {
  send(TVR_STR("evaluation_metrics"), evaluation_metrics);
  return py::none();
}

py::object on_train_result(py::handle /*self*/, py::handle /*algorithm*/, py::handle result, py::kwargs) {
  send(TVR_STR("training_result"), result);
  return py::none();
}

py::object on_algorithm_init(py::handle, py::handle, py::kwargs) { return py::none(); }

}  // namespace

PYBIND11_MODULE(drill_hooks, m) {
  m.doc() = "Training callbacks: RLlib results and evaluation metrics sent to telemetry.";
  mod.set(m);

  m.attr("DefaultCallbacks") = py::module_::import("ray.rllib.algorithms.callbacks").attr("DefaultCallbacks");
  m.attr("override") = py::module_::import("ray.rllib.utils.annotations").attr("override");
  tvr::bind_historian(m);
  tvr::bind_logger(m);

  tvr::ClassBuilder cls(m, "TarvelionCallbacks");
  cls.attr("__doc__",
           py::str("\n    ************************* Lessons train different scenarios and agents. "
                   "*************************\n"
                   "    DOCS: https://docs.ray.io/en/releases-2.7.1/rllib/rllib-advanced-api.html"
                   "#callbacks-and-custom-metrics\n    "));
  cls.def("on_episode_step", &on_episode_step, py::arg("worker"), py::arg("base_env"), py::arg("policies"),
          py::arg("episode"), py::arg("env_index"))
      .def("on_episode_end", &on_episode_end, py::arg("worker"), py::arg("base_env"), py::arg("policies"),
           py::arg("episode"), py::arg("env_index"))
      .def("on_evaluate_end", &on_evaluate_end, py::arg("algorithm"), py::arg("evaluation_metrics"),
           "Sends the evaluation's metrics to telemetry, their secrets hidden.")
      .def("on_train_result", &on_train_result, py::arg("algorithm"), py::arg("result"),
           "Sends the iteration's result to telemetry, its secrets hidden.")
      .def("on_algorithm_init", &on_algorithm_init, py::arg("algorithm"));
  // override() checks each hook's name against the base, as the decorator
  // does in a Python class body.
  py::object cls_obj = cls.create(py::make_tuple(m.attr("DefaultCallbacks")));
  py::object override_fn = m.attr("override");
  for (const char *hook :
       {"on_episode_step", "on_episode_end", "on_evaluate_end", "on_train_result", "on_algorithm_init"}) {
    py::object decorated = override_fn(m.attr("DefaultCallbacks"))(cls_obj.attr("__dict__")[hook]);
    py::setattr(cls_obj, hook, decorated);
  }
}
