// tarvelion_ray.env.coach_lens: TeacherProcessor, the wrapper around one
// user-written teacher class.
//
// It turns a simulator observation into the teacher's filtered observation
// (sensor mapping, perceptor outputs, key filter, flat array, Box space) and
// calls the teacher's hooks with their telemetry records. A failure in user
// code is fatal to the process it runs in (a rollout worker, usually): it is
// logged and the process ends through quit(1).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "support/guards.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/telemetry.h"
#include "support/text.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

tvr::ModuleRef mod;

#define CATEGORY TVR_STR("teacher")

py::object logger() { return mod.attr("logger"); }
py::object historian() { return tvr::get_attr(mod.get(), TVR_STR("telemetry_historian")); }
py::object teacher_of(py::handle self) { return tvr::get_attr(self, TVR_STR("teacher")); }

// ---- construction -------------------------------------------------------

void init(py::object self, py::object teacher_cls, py::object sensors, py::object perceptors) {
  self.attr("teacher_cls") = teacher_cls;
  self.attr("teacher") = teacher_cls();
  self.attr("sensors") = sensors;
  self.attr("perceptors") = perceptors;
}

void reset(py::object self) {
  // Unguarded: a failing record or constructor reaches the caller and the old
  // teacher stays in place.
  py::object teacher_cls = self.attr("teacher_cls");
  py::dict data;
  data["reset"] = teacher_cls.attr("__name__");
  tvr::sink(historian(), CATEGORY, TVR_STR("reset"), data);
  self.attr("teacher") = teacher_cls();
}

// ---- observation pipeline -----------------------------------------------

py::object filtered_observation_space(py::object self) {
  try {
    py::object filtered_space = tvr::call_method(teacher_of(self), TVR_STR("filtered_observation_space"));
    if (py::len(filtered_space) == 0) {
      tvr::fatal_exit(logger(),
                      tvr::cat("Something went wrong with teacher's filtered_observation_space function!: "
                               "The resulting observation space is empty, did you return a key?"));
      return py::none();
    }
    return filtered_space;
  } catch (py::error_already_set &e) {
    if (!tvr::is_exception(e)) throw;
    tvr::fatal_exit(logger(),
                    tvr::cat("Something went wrong with teacher's filtered_observation_space function!: ", e.value()));
    return py::none();
  }
}

py::dict transform_obs_to_sensor_space(py::object self, py::object obs) {
  py::dict sensor_space;
  // The array only tells the length of the first axis; values are taken from
  // the observation exactly as the caller passed it.
  py::array np_obs(obs);
  if (np_obs.ndim() == 0) throw py::index_error("tuple index out of range");
  const py::ssize_t n = np_obs.shape(0);
  py::ssize_t index = 0;
  for (py::handle sensor : py::iter(tvr::get_attr(self, TVR_STR("sensors")))) {
    if (index >= n) break;
    py::object key = tvr::get_attr(sensor, TVR_STR("name"));
    PyObject *item = PyObject_GetItem(obs.ptr(), py::int_(index).ptr());
    if (item == nullptr) throw py::error_already_set();
    sensor_space[key] = py::reinterpret_steal<py::object>(item);
    ++index;
  }
  return sensor_space;
}

py::dict obs_to_filtered_latent_space(py::object self, py::object obs) {
  py::dict sensor_space = transform_obs_to_sensor_space(self, obs);
  py::dict filtered;
  py::object filtered_obs_keys = filtered_observation_space(self);

  for (py::handle perceptor : py::iter(tvr::get_attr(self, TVR_STR("perceptors")))) {
    try {
      py::object latent = tvr::call_method(perceptor, TVR_STR("perceive"), sensor_space);
      for (py::handle pair : py::iter(tvr::call_method(latent, TVR_STR("items")))) {
        py::tuple kv = py::reinterpret_borrow<py::object>(pair);
        py::object key = kv[0];
        if (filtered.contains(key)) {
          // Reported as a KeyError would print: its message in single quotes.
          py::object err = py::handle(PyExc_KeyError)(tvr::cat("observation space already has key ", key, ", please rename"));
          tvr::fatal_exit(logger(), tvr::cat("Something went wrong with ", perceptor.attr("name"),
                                             "'s perception function!: ", err));
          break;
        }
        if (tvr::contains(filtered_obs_keys, key)) filtered[key] = kv[1];
      }
    } catch (py::error_already_set &e) {
      if (!tvr::is_exception(e)) throw;
      tvr::fatal_exit(logger(), tvr::cat("Something went wrong with ", perceptor.attr("name"),
                                         "'s perception function!: ", e.value()));
    }
  }

  // Sensor values win over a perceptor value of the same key, in its place.
  for (auto item : sensor_space) {
    if (tvr::contains(filtered_obs_keys, item.first)) filtered[item.first] = item.second;
  }

  py::dict data;
  data[TVR_STR("filtered_latent_observation_space")] = filtered;
  data[TVR_STR("obs")] = obs;
  tvr::sink(historian(), CATEGORY, TVR_STR("process-obs"), data);
  return filtered;
}

py::object transform_sensor_space_to_obs_space(py::object /*self*/, py::object sensor_space) {
  py::list obs_space;
  for (py::handle pair : py::iter(tvr::call_method(sensor_space, TVR_STR("items")))) {
    obs_space.append(py::reinterpret_borrow<py::tuple>(pair)[1]);
  }
  // No dtype: NumPy infers it, as np.array(list) does.
  return tvr::call_method(tvr::get_attr(mod.get(), TVR_STR("np")), TVR_STR("array"), obs_space);
}

py::object obs_to_filtered_observation_gym_space(py::object self, py::object obs) {
  py::dict filtered = obs_to_filtered_latent_space(self, obs);
  py::object filtered_obs_space = transform_sensor_space_to_obs_space(self, filtered);
  try {
    return tvr::call_method(teacher_of(self), TVR_STR("transform_obs"), filtered_obs_space, py::none());
  } catch (py::error_already_set &e) {
    if (!tvr::is_exception(e)) throw;
    tvr::fatal_exit(logger(), tvr::cat("Something went wrong with teacher's transform_obs function! ", e.value()));
    return py::none();
  }
}

py::object unbounded_box(py::ssize_t n) {
  py::object np = mod.attr("np");
  py::object inf = np.attr("inf");
  return mod.attr("spaces").attr("Box")("low"_a = -inf, "high"_a = inf, "shape"_a = py::make_tuple(n));
}

py::object obs_info_to_filtered_observation_gym_space(py::object self, py::object obs) {
  py::object filtered_space = filtered_observation_space(self);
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
    tvr::fatal_exit(logger(), tvr::cat(e.value(), ", the following observation space types are supported: [Box]"));
  }
  return obs_space;
}

py::object observation_space_info(py::object self, py::object obs) {
  py::object filtered_space;  // stays null when the teacher's hook raised
  try {
    filtered_space = self.attr("teacher").attr("filtered_observation_space")();
    if (py::len(filtered_space) == 0) {
      logger().attr("error")(
          "Something went wrong with teacher's filtered_observation_space function!: Filtered observation space is empty!");
    }
  } catch (py::error_already_set &e) {
    if (!tvr::is_exception(e)) throw;
    logger().attr("error")(tvr::cat("Something went wrong with teacher's filtered_observation_space function!: ", e.value()));
  }

  py::object spaces = mod.attr("spaces");
  const bool is_box = py::isinstance(obs, spaces.attr("Box"));
  const bool is_discrete = !is_box && py::isinstance(obs, spaces.attr("Discrete"));
  if (!is_box && !is_discrete) {
    PyErr_SetString(PyExc_NotImplementedError, "Unsupported observation space type");
    throw py::error_already_set();
  }
  if (!filtered_space) {
    throw std::runtime_error(
        "Cannot size the observation space: the teacher's filtered_observation_space function failed");
  }
  if (is_box) return unbounded_box(py::len(filtered_space));
  return spaces.attr("Discrete")(py::len(filtered_space));
}

py::dict filter_sensor_space(py::object /*self*/, py::object latent_observation_space, py::object filtered_obs_keys) {
  py::dict filtered_sensor_space;
  for (py::handle key : py::iter(filtered_obs_keys)) {
    filtered_sensor_space[key] = latent_observation_space[key];
  }
  return filtered_sensor_space;
}

// ---- teacher hooks --------------------------------------------------------

// One hook call: the teacher's method of the same name, then its record
// {first_key: result, "obs": obs, "raw_action": action}. Everything, the
// record included, runs inside the guard: a failing sink is a failing hook.
struct Hook {
  const char *name;      // for the failure text
  py::handle method;     // interned method name
  py::handle record;     // category_sub, or null for no record
  py::handle first_key;  // key of the teacher's result in the record
  bool fatal;
};

// Every hook takes (obs, action) first; `more` are its further arguments.
template <typename... More>
py::object call_hook(py::handle self, const Hook &hook, py::handle obs, py::handle action, More... more) {
  try {
    py::object result = tvr::call_method(teacher_of(self), hook.method, obs, action, more...);
    if (hook.record) {
      py::dict data;
      data[hook.first_key] = result;
      data[TVR_STR("obs")] = obs;
      data[TVR_STR("raw_action")] = action;
      tvr::sink(historian(), CATEGORY, hook.record, data);
    }
    return result;
  } catch (py::error_already_set &e) {
    if (!tvr::is_exception(e)) throw;
    if (!hook.fatal) return py::none();
    tvr::fatal_exit(logger(), tvr::cat("Something went wrong with teacher's `", hook.name, "` function!: ", e.value()));
    return py::none();
  }
}

py::object transform_obs(py::object self, py::object obs, py::object action) {
  static const Hook hook{"transform_obs", TVR_STR("transform_obs"), py::handle(), py::handle(), true};
  return call_hook(self, hook, obs, action);
}

py::object compute_reward(py::object self, py::object obs, py::object action, py::object sim_reward) {
  static const Hook hook{"compute_reward", TVR_STR("compute_reward"), TVR_STR("compute-reward"), TVR_STR("reward"),
                         true};
  return call_hook(self, hook, obs, action, sim_reward);
}

py::object compute_success_criteria(py::object self, py::object obs, py::object action) {
  static const Hook hook{"compute_success_criteria", TVR_STR("compute_success_criteria"),
                         TVR_STR("compute-success-criteria"), TVR_STR("success"), true};
  return call_hook(self, hook, obs, action);
}

py::object compute_termination(py::object self, py::object obs, py::object action) {
  // The termination verdict travels under "success" as well; consumers tell
  // the two records apart by category_sub.
  static const Hook hook{"compute_termination", TVR_STR("compute_termination"), TVR_STR("compute-termination"),
                         TVR_STR("success"), true};
  return call_hook(self, hook, obs, action);
}

py::object compute_action_mask(py::object self, py::object obs, py::object action) {
  // A teacher without a usable mask simply has none.
  static const Hook hook{"compute_action_mask", TVR_STR("compute_action_mask"), TVR_STR("compute-action-mask"),
                         TVR_STR("action_mask"), false};
  return call_hook(self, hook, obs, action);
}

py::object transform_action(py::object self, py::object obs, py::object action) {
  static const Hook hook{"transform_action", TVR_STR("transform_action"), TVR_STR("transform-action"),
                         TVR_STR("action"), true};
  return call_hook(self, hook, obs, action);
}

py::dict prepare_obs(py::object self, py::object obs) {
  py::dict filtered = obs_to_filtered_latent_space(self, obs);
  py::object transformed = transform_obs(self, filtered, py::none());
  py::object flat = transform_sensor_space_to_obs_space(self, transformed);
  py::object mask = compute_action_mask(self, flat, py::none());
  py::dict model_obs;
  model_obs[TVR_STR("observation")] = flat;
  model_obs[TVR_STR("action_mask")] = mask;
  return model_obs;
}

py::object compute_done(py::object self, py::object obs, py::object action) {
  py::object success = compute_success_criteria(self, obs, action);
  if (!tvr::truthy(success)) return success;
  return compute_termination(self, obs, action);
}

}  // namespace

PYBIND11_MODULE(coach_lens, m) {
  m.doc() = "Teacher processing: the TeacherProcessor wrapper around a user's teacher class.";
  mod.set(m);

  m.attr("np") = py::module_::import("numpy");
  m.attr("spaces") = py::module_::import("gymnasium.spaces");
  py::module_ logger_util = py::module_::import("tarvelion_core.utils.logger");
  m.attr("logger_util") = logger_util;
  m.attr("telemetry_historian") =
      py::module_::import("tarvelion_core.singletons.telemetry_historian").attr("telemetry_historian");
  m.attr("logger") = logger_util.attr("get_logger")(m.attr("__name__"));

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
  cls.create();
}
