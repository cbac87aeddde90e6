// tarvelion_ray.env.rulebook_exec: ControllerProcessor, the wrapper around
// one user-written controller class, the code behind a programmed skill.
//
// It shares the teacher's pipeline (sensor mapping, perceptors, key filter)
// and verdict hooks, with its own category, names and records, and adds
// compute_single_action, which makes it usable as a runner: one raw
// simulator observation in, one simulator action out. A failure in a guarded
// call (the key list, a perceptor, a verdict) is logged and ends the process.
#include <pybind11/pybind11.h>

#include "support/guards.h"
#include "support/hook_pipeline.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/telemetry.h"

namespace py = pybind11;

namespace {

tvr::hooks::Side side({
    "controller",      // instance_attr
    "controller_cls",  // class_attr
    "controller",      // category
    "controller",      // reset_key
    "Filtered observation space is empty!",
    "filtered_observation_space",  // process_obs_key
    false,                         // the process-obs record carries only the filtered observation
});

void init(py::handle self, py::handle controller_cls, py::handle sensors, py::handle perceptors,
          py::handle /*skill_groups*/) {
  // skill_groups is accepted for the holders' sake; no operation uses it.
  side.init(self, controller_cls, sensors, perceptors);
}

void reset(py::handle self) { side.reset(self); }

py::object filtered_observation_space(py::handle self) { return side.filtered_observation_space(self); }

py::dict transform_obs_to_sensor_space(py::handle self, py::handle obs) {
  return side.transform_obs_to_sensor_space(self, obs);
}

py::dict obs_to_filtered_latent_space(py::handle self, py::handle obs) {
  return side.obs_to_filtered_latent_space(self, obs);
}

py::object compute_single_action(py::handle self, py::handle obs) {
  // Unguarded: a failing controller or record reaches the caller.
  py::object filtered = side.self_obs_to_filtered_latent_space(self, obs);
  py::object action = tvr::call_method(side.user(self), TVR_STR("compute_action"), filtered);
  tvr::sink(side.historian(), side.category(), TVR_STR("compute-single-action"), tvr::record(TVR_STR("action"), action));
  return action;
}

py::object compute_success_criteria(py::handle self, py::handle obs, py::handle action) {
  return side.compute_success_criteria(self, obs, action);
}

py::object compute_termination(py::handle self, py::handle obs, py::handle action) {
  return side.compute_termination(self, obs, action);
}

py::object compute_done(py::handle self, py::handle obs, py::handle action) {
  return side.compute_done(self, obs, action);
}

}  // namespace

PYBIND11_MODULE(rulebook_exec, m) {
  m.doc() = "Controller processing: the ControllerProcessor wrapper around a user's controller class.";
  side.set_module(m);

  m.attr("np") = py::module_::import("numpy");
  tvr::bind_logger(m);
  tvr::bind_historian(m);

  tvr::ClassBuilder cls(m, "ControllerProcessor");
  cls.attr("__doc__", py::str("Wraps one controller class, the code of a programmed skill:\n"
                              "- transforms the observation from the environment into the sensor space\n"
                              "- combines the sensor mapping with the perceptors' mappings\n"
                              "- filters the combined mapping down to the keys the controller reads\n"
                              "- asks the controller for the action and for its success and termination verdicts"));
  cls.def("__init__", &init, py::arg("controller_cls"), py::arg("sensors"), py::arg("perceptors"),
          py::arg("skill_groups"))
      .def("reset", &reset)
      .def("filtered_observation_space", &filtered_observation_space)
      .def("transform_obs_to_sensor_space", &transform_obs_to_sensor_space, py::arg("obs"))
      .def("obs_to_filtered_latent_space", &obs_to_filtered_latent_space, py::arg("obs"))
      .def("compute_single_action", &compute_single_action, py::arg("obs"))
      .def("compute_success_criteria", &compute_success_criteria, py::arg("obs"), py::arg("action"))
      .def("compute_termination", &compute_termination, py::arg("obs"), py::arg("action"))
      .def("compute_done", &compute_done, py::arg("obs"), py::arg("action"));
  side.bind(cls.create());
}
