// tarvelion_ray.env.coach_lens: TeacherProcessor, the wrapper around one
// user-written teacher class.
//
// It turns a simulator observation into the teacher's filtered observation
// (sensor mapping, perceptor outputs, key filter, flat array, Box space) and
// calls the teacher's hooks with their telemetry records. A failure in user
// code is fatal to the process it runs in (a rollout worker, usually): it is
// logged and the process ends through quit(1). The pipeline and the hooks it
// shares with controller processing live in support/hook_pipeline.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "support/arrays.h"
#include "support/guards.h"
#include "support/hook_pipeline.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/telemetry.h"
#include "support/text.h"

namespace py = pybind11;
using namespace py::literals;
using Hook = tvr::hooks::Side::Hook;

namespace {

// Set at module init; np and spaces are read through it on each call.
tvr::ModuleRef mod;

// This teacher-side configuration drives the shared hook pipeline: the attribute names it uses,
// the record category, and the message shown when the filtered space is empty.
tvr::hooks::Side side({
    "teacher",      // instance_attr
    "teacher_cls",  // class_attr
    "teacher",      // category
    "reset",        // reset_key
    "The resulting observation space is empty, did you return a key?",
    "filtered_latent_observation_space",  // process_obs_key
    true,                                  // the process-obs record carries the observation
});

// Methods that only the teacher side calls on the processor itself.
tvr::SelfMethod m_transform_sensor_space_to_obs_space("transform_sensor_space_to_obs_space");
// Each entry is bound to the created class at module init, before call_self can use it.
tvr::SelfMethod m_transform_obs("transform_obs");
tvr::SelfMethod m_compute_action_mask("compute_action_mask");

// ---- construction -------------------------------------------------------

void init(py::handle self, py::handle teacher_cls, py::handle sensors, py::handle perceptors) {
  side.init(self, teacher_cls, sensors, perceptors);
}

void reset(py::handle self) { side.reset(self); }

// ---- observation pipeline -----------------------------------------------

py::object filtered_observation_space(py::handle self) { return side.filtered_observation_space(self); }

py::dict obs_to_filtered_latent_space(py::handle self, py::handle obs) {
  return side.obs_to_filtered_latent_space(self, obs);
}

py::object transform_sensor_space_to_obs_space(py::handle /*self*/, py::handle sensor_space) {
  // An exact dict becomes an array of its values in insertion order, so {"a": 1.0, "b": 2.0} gives
  // array([1.0, 2.0]). Dict subclasses and other mappings take the item-by-item path below.
  if (PyDict_CheckExact(sensor_space.ptr())) return tvr::array_of_values(sensor_space);
  py::list obs_space;
  tvr::for_each_item(sensor_space, [&](py::handle, py::handle value) { obs_space.append(value); });
  // No dtype: NumPy infers it, as np.array(list) does.
  return tvr::array_of(obs_space);
}

py::object self_transform_sensor_space_to_obs_space(py::handle self, py::handle sensor_space) {
  return tvr::call_self(m_transform_sensor_space_to_obs_space, self, &transform_sensor_space_to_obs_space,
                        sensor_space);
}

py::object obs_to_filtered_observation_gym_space(py::handle self, py::handle obs) {
  // Here the filtered mapping is flattened before the teacher's transform_obs sees it; prepare_obs
  // flattens after transform_obs instead.
  py::object filtered = side.self_obs_to_filtered_latent_space(self, obs);
  py::object filtered_obs_space = self_transform_sensor_space_to_obs_space(self, filtered);
  try {
    // The teacher's hook itself, not the wrapper: no record, its own text.
    return tvr::call_method(side.user(self), TVR_STR("transform_obs"), filtered_obs_space, py::none());
  } catch (py::error_already_set &e) {
    // Only errors that tvr::is_exception accepts end the process; any other error is rethrown
    // unchanged.
    if (!tvr::is_exception(e)) throw;
    tvr::fatal_exit(side.logger(), tvr::cat("Something went wrong with teacher's transform_obs function! ",
                                            tvr::str_or_placeholder(e.value())));
    return py::none();
  }
}

// This builds an unbounded Box of shape (n,); for example, n=4 gives Box(-inf, inf, (4,)).
py::object unbounded_box(py::ssize_t n) {
  py::object np = mod.attr("np");
  py::object inf = np.attr("inf");
  return mod.attr("spaces").attr("Box")("low"_a = -inf, "high"_a = inf, "shape"_a = py::make_tuple(n));
}

// The space is sized by the number of filtered keys and is built only for a Box simulator space.
// Any other type raises NotImplementedError, which ends the process.
py::object obs_info_to_filtered_observation_gym_space(py::handle self, py::handle obs) {
  py::object filtered_space = side.self_filtered_observation_space(self);
  py::object obs_space = py::none();
  try {
    py::object spaces = mod.attr("spaces");
    if (py::isinstance(obs, spaces.attr("Box"))) {
      obs_space = unbounded_box(py::len(filtered_space));
    } else {
      tvr::raise(PyExc_NotImplementedError,
                 tvr::cat("Unsupported observation space type '", py::type::handle_of(obs), "'"));
    }
  } catch (py::error_already_set &e) {
    if (!tvr::is_exception(e)) throw;
    tvr::fatal_exit(side.logger(), tvr::cat(tvr::str_or_placeholder(e.value()),
                                            ", the following observation space types are supported: [Box]"));
  }
  return obs_space;
}

// A failing or empty filtered_observation_space is logged, not fatal. The missing size raises only
// after the type check, so an unsupported type is reported first.
py::object observation_space_info(py::handle self, py::handle obs) {
  py::object filtered_space;  // stays null when the teacher's hook raised
  try {
    filtered_space = tvr::call_method(side.user(self), TVR_STR("filtered_observation_space"));
    if (py::len(filtered_space) == 0) {
      PyErr_SetString(PyExc_Exception, "Filtered observation space is empty!");
      throw py::error_already_set();
    }
  } catch (py::error_already_set &e) {
    if (!tvr::is_exception(e)) throw;
    side.logger().attr("error")(
        tvr::cat("Something went wrong with teacher's filtered_observation_space function!: ", e.value()));
  }

  py::object spaces = mod.attr("spaces");
  const bool is_box = py::isinstance(obs, spaces.attr("Box"));
  // Box is tested first, so an object matching both is treated as a Box.
  const bool is_discrete = !is_box && py::isinstance(obs, spaces.attr("Discrete"));
  if (!is_box && !is_discrete) {
    PyErr_SetString(PyExc_NotImplementedError, "Unsupported observation space type");
    throw py::error_already_set();
  }
  if (!filtered_space) {
    PyErr_SetString(PyExc_RuntimeError,
                    "Cannot size the observation space: the teacher's filtered_observation_space function failed");
    throw py::error_already_set();
  }
  if (is_box) return unbounded_box(py::len(filtered_space));
  // For a Discrete space the size is the number of filtered keys; for example, 5 keys give
  // Discrete(5).
  return spaces.attr("Discrete")(py::len(filtered_space));
}

// The result follows the order of filtered_obs_keys, and a repeated key appears once. A key
// missing from the latent mapping raises from the lookup.
py::dict filter_sensor_space(py::handle /*self*/, py::handle latent_observation_space, py::handle filtered_obs_keys) {
  py::dict filtered_sensor_space;
  for (py::handle key : py::iter(filtered_obs_keys)) {
    filtered_sensor_space[key] = latent_observation_space[key];
  }
  return filtered_sensor_space;
}

py::dict transform_obs_to_sensor_space(py::handle self, py::handle obs) {
  return side.transform_obs_to_sensor_space(self, obs);
}

// ---- teacher hooks --------------------------------------------------------

py::object transform_obs(py::handle self, py::handle obs, py::handle action) {
  // Each Hook is built once, on the first call, and reused after that.
  static const Hook hook{"transform_obs", TVR_STR("transform_obs"), py::handle(), py::handle(), true};
  return side.call_hook(self, hook, obs, action);
}

py::object compute_reward(py::handle self, py::handle obs, py::handle action, py::handle sim_reward) {
  static const Hook hook{"compute_reward", TVR_STR("compute_reward"), TVR_STR("compute-reward"), TVR_STR("reward"),
                         true};
  return side.call_hook(self, hook, obs, action, sim_reward);
}

py::object compute_success_criteria(py::handle self, py::handle obs, py::handle action) {
  return side.compute_success_criteria(self, obs, action);
}

py::object compute_termination(py::handle self, py::handle obs, py::handle action) {
  return side.compute_termination(self, obs, action);
}

py::object compute_action_mask(py::handle self, py::handle obs, py::handle action) {
  // A teacher without a usable mask simply has none.
  static const Hook hook{"compute_action_mask", TVR_STR("compute_action_mask"), TVR_STR("compute-action-mask"),
                         TVR_STR("action_mask"), false};
  return side.call_hook(self, hook, obs, action);
}

py::object transform_action(py::handle self, py::handle obs, py::handle action) {
  static const Hook hook{"transform_action", TVR_STR("transform_action"), TVR_STR("transform-action"),
                         TVR_STR("action"), true};
  return side.call_hook(self, hook, obs, action);
}

// The steps run in this order: filter, teacher transform_obs, flatten, then compute the mask from
// the flat array with no action. The result is the model input dict with "observation" and
// "action_mask".
py::dict prepare_obs(py::handle self, py::handle obs) {
  py::object filtered = side.self_obs_to_filtered_latent_space(self, obs);
  py::object transformed = tvr::call_self(m_transform_obs, self, &transform_obs, filtered, py::none());
  py::object flat = self_transform_sensor_space_to_obs_space(self, transformed);
  py::object mask = tvr::call_self(m_compute_action_mask, self, &compute_action_mask, flat, py::none());
  py::dict model_obs;
  model_obs[TVR_STR("observation")] = flat;
  model_obs[TVR_STR("action_mask")] = mask;
  return model_obs;
}

py::object compute_done(py::handle self, py::handle obs, py::handle action) {
  return side.compute_done(self, obs, action);
}

}  // namespace

PYBIND11_MODULE(coach_lens, m) {
  m.doc() = "Teacher processing: the TeacherProcessor wrapper around a user's teacher class.";
  // mod and side must be set before any method runs, because every lookup goes through them.
  mod.set(m);
  side.set_module(m);

  m.attr("np") = py::module_::import("numpy");
  m.attr("spaces") = py::module_::import("gymnasium.spaces");
  tvr::bind_logger(m);
  tvr::bind_historian(m);

  tvr::ClassBuilder cls(m, "TeacherProcessor");
  cls.attr("__doc__", py::str("Wraps one teacher class:\n"
                              "- transforms the observation from the environment into the sensor space\n"
                              "- combines the sensor mapping with the perceptors' mappings\n"
                              "- filters the combined mapping down to the keys the teacher trains on\n"
                              "- calls the teacher's functions on that filtered mapping\n"
                              "- turns the filtered mapping back into a Gymnasium observation"));
  cls.def("__init__", &init, py::arg("teacher_cls"), py::arg("sensors"), py::arg("perceptors"))
      .def("reset", &reset)
      .def("filtered_observation_space", &filtered_observation_space)
      .def("obs_to_filtered_latent_space", &obs_to_filtered_latent_space, py::arg("obs"))
      .def("obs_info_to_filtered_observation_gym_space", &obs_info_to_filtered_observation_gym_space, py::arg("obs"))
      .def("obs_to_filtered_observation_gym_space", &obs_to_filtered_observation_gym_space, py::arg("obs"))
      .def("_observation_space_info", &observation_space_info, py::arg("obs"))
      .def("transform_obs_to_sensor_space", &transform_obs_to_sensor_space, py::arg("obs"))
      .def("filter_sensor_space", &filter_sensor_space, py::arg("latent_observation_space"),
           py::arg("filtered_obs_keys"))
      .def("transform_sensor_space_to_obs_space", &transform_sensor_space_to_obs_space, py::arg("sensor_space"))
      .def("transform_obs", &transform_obs, py::arg("obs"), py::arg("action"))
      .def("compute_reward", &compute_reward, py::arg("obs"), py::arg("action"), py::arg("sim_reward"))
      .def("compute_success_criteria", &compute_success_criteria, py::arg("obs"), py::arg("action"))
      .def("compute_termination", &compute_termination, py::arg("obs"), py::arg("action"))
      .def("compute_action_mask", &compute_action_mask, py::arg("obs"), py::arg("action"))
      .def("transform_action", &transform_action, py::arg("obs"), py::arg("action"))
      .def("prepare_obs", &prepare_obs, py::arg("obs"))
      .def("compute_done", &compute_done, py::arg("obs"), py::arg("action"));
  py::object created = cls.create();
  // Binding needs the created class, so it happens after create(); each SelfMethod entry declared
  // above is bound here too.
  side.bind(created);
  for (tvr::SelfMethod *method : {&m_transform_sensor_space_to_obs_space, &m_transform_obs, &m_compute_action_mask}) {
    method->bind(created);
  }
}
