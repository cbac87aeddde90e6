// tarvelion_ray.env.chooser_exec: SelectorProcessor, the runner of one
// selector at inference.
//
// Each call chooses one child (through the selector's controller, or through
// its restored policy under the teacher's mask and the fixed-order rule) and
// returns the action that the chosen child's runner computes from the same
// observation. Children and feeding skills may be selectors again, so one
// runner holds a whole tree of runners, built depth first.
// The module has no logger and sends no telemetry of its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <vector>

#include "support/arrays.h"
#include "support/build_path.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/policy_input.h"

namespace py = pybind11;

namespace {

tvr::ModuleRef mod;

py::object module_attr(const char *name) { return mod.attr(name); }

// A runner for `skill`: a selector runner over its own children when it is a
// selector, a skill runner otherwise.
py::object skill_runner(py::handle skill, py::handle sensors, py::handle perceptors, py::handle skill_groups) {
  if (tvr::truthy(tvr::call_method(skill, TVR_STR("is_selector_skill")))) {
    return module_attr("SelectorProcessor")(skill, tvr::call_method(skill, TVR_STR("get_children_skills")), sensors,
                                            perceptors, skill_groups);
  }
  return module_attr("BaseSkillProcessor")(skill, sensors, perceptors, skill_groups);
}

// ---- construction -------------------------------------------------------

void init(py::object self, py::object selector_skill, py::object children_skills, py::object sensors,
          py::object perceptors, py::object skill_groups) {
  // Refuses a selector that is already being built further up (a cycle
  // through skill groups or children would recurse without end).
  tvr::BuildScope scope(tvr::call_method(selector_skill, TVR_STR("get_name")));

  self.attr("sensors") = sensors;
  self.attr("perceptors") = perceptors;
  self.attr("skill_groups") = skill_groups;
  self.attr("selector_skill") = selector_skill;

  py::list feeding;
  py::list feeding_spaces;
  self.attr("skill_group_skill_processor") = feeding;
  // The declared spaces of the feeding actions, read once like the training
  // environment reads them when it declares its observation space.
  self.attr("skill_group_action_spaces") = feeding_spaces;
  for (py::handle group : skill_groups) {
    py::object second_name = tvr::call_method(tvr::call_method(group, TVR_STR("get_second_skill")), TVR_STR("get_name"));
    if (!tvr::names_equal(second_name, tvr::call_method(selector_skill, TVR_STR("get_name")))) continue;
    py::object first = tvr::call_method(group, TVR_STR("get_first_skill"));
    if (tvr::truthy(tvr::call_method(first, TVR_STR("is_controller")))) {
      feeding.append(module_attr("ControllerProcessor")(tvr::call_method(first, TVR_STR("get_teacher_cls")), sensors,
                                                         perceptors, skill_groups));
    } else {
      feeding.append(skill_runner(first, sensors, perceptors, skill_groups));
    }
    feeding_spaces.append(tvr::call_method(first, TVR_STR("get_action_space")));
  }

  if (tvr::truthy(tvr::call_method(selector_skill, TVR_STR("is_controller")))) {
    self.attr("chooser_exec") = module_attr("ControllerProcessor")(
        tvr::call_method(selector_skill, TVR_STR("get_teacher_cls")), sensors, perceptors, skill_groups);
  } else {
    self.attr("chooser_exec") = module_attr("TeacherProcessor")(
        tvr::call_method(selector_skill, TVR_STR("get_teacher_cls")), sensors, perceptors);
    self.attr("selector_model") = module_attr("create_model_from_skill")(selector_skill);
  }

  self.attr("children_skills") = children_skills;
  py::dict child_processors;
  self.attr("child_skill_processors") = child_processors;
  for (py::handle child : children_skills) {
    py::object runner = skill_runner(child, sensors, perceptors, skill_groups);
    child_processors[tvr::call_method(child, TVR_STR("get_name"))] = runner;
  }

  py::list child_ids(child_processors.attr("keys")());
  self.attr("child_ids") = child_ids;
  self.attr("done") = py::bool_(false);
  self.attr("no_mask") = tvr::int8_filled(static_cast<py::ssize_t>(child_ids.size()), 1);
  self.attr("prev_selector_action") = py::int_(0);
}

// ---- one step -------------------------------------------------------------

py::object child_runner_at(py::handle self, py::handle index) {
  py::object name = tvr::get_attr(self, TVR_STR("child_ids"))[index];
  return tvr::get_attr(self, TVR_STR("child_skill_processors"))[name];
}

// The children the fixed order allows: the one chosen last until it is done,
// then also the next one, and the first again when the selector repeats
// (otherwise the selector itself is done). Positions index like a list.
void set_enabled(std::vector<int8_t> &selector_mask, py::ssize_t index) {
  const py::ssize_t n = static_cast<py::ssize_t>(selector_mask.size());
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw py::index_error("list assignment index out of range");
  selector_mask[static_cast<size_t>(index)] = 1;
}

void apply_fixed_order(py::handle self, py::handle selector_skill, std::vector<int8_t> &selector_mask) {
  const py::ssize_t n = static_cast<py::ssize_t>(selector_mask.size());
  py::object prev = tvr::get_attr(self, TVR_STR("prev_selector_action"));
  const py::ssize_t p = tvr::as_ssize(prev);
  set_enabled(selector_mask, p);
  if (!tvr::truthy(tvr::call_method(child_runner_at(self, prev), TVR_STR("is_done")))) return;
  if (p + 1 < n) set_enabled(selector_mask, p + 1);
  py::object repeat = tvr::call_method(selector_skill, TVR_STR("Fis_repeat"));
  if (tvr::names_equal(repeat, module_attr("SelectorRepeatType").attr("REPEAT"))) {
    set_enabled(selector_mask, 0);
  } else {
    py::setattr(self, TVR_STR("done"), py::bool_(true));
  }
}

// The teacher's mask times the selector mask, element by element. An array
// mask is multiplied by the selector mask as an int8 array; anything else
// by the list of 0 and 1, so it fails (or not) as that product would.
py::object masked(py::handle action_mask, const std::vector<int8_t> &selector_mask) {
  py::object right;
  if (py::isinstance<py::array>(action_mask)) {
    int8_t *data = nullptr;
    right = tvr::int8_vector(static_cast<py::ssize_t>(selector_mask.size()), data);
    std::copy(selector_mask.begin(), selector_mask.end(), data);
  } else {
    py::list values;
    for (int8_t v : selector_mask) values.append(py::int_(v));
    right = std::move(values);
  }
  return tvr::steal_or_throw(PyNumber_Multiply(action_mask.ptr(), right.ptr()));
}

py::object learned_choice(py::handle self, py::handle selector_skill, py::handle obs) {
  py::object chooser = tvr::get_attr(self, TVR_STR("chooser_exec"));
  py::object mapping = tvr::call_method(chooser, TVR_STR("obs_to_filtered_latent_space"), obs);
  py::object teacher_obs = tvr::call_method(chooser, TVR_STR("transform_obs"), mapping, py::none());
  py::object flat = tvr::call_method(chooser, TVR_STR("transform_sensor_space_to_obs_space"), mapping);
  py::object action_mask = tvr::call_method(chooser, TVR_STR("compute_action_mask"), teacher_obs, py::none());
  if (action_mask.is_none()) action_mask = tvr::get_attr(self, TVR_STR("no_mask"));

  const py::ssize_t n = static_cast<py::ssize_t>(py::len(tvr::get_attr(self, TVR_STR("child_ids"))));
  std::vector<int8_t> selector_mask(static_cast<size_t>(n), 0);
  if (tvr::truthy(tvr::call_method(selector_skill, TVR_STR("is_fixed_order")))) {
    apply_fixed_order(self, selector_skill, selector_mask);
  } else {
    std::fill(selector_mask.begin(), selector_mask.end(), static_cast<int8_t>(1));
  }
  py::object final_mask = masked(action_mask, selector_mask);

  py::list feeding_actions;
  for (py::handle runner : tvr::get_attr(self, TVR_STR("skill_group_skill_processor"))) {
    feeding_actions.append(tvr::call_method(runner, TVR_STR("compute_single_action"), obs));
  }
  py::dict policy_input =
      tvr::policy_observation(flat, feeding_actions, tvr::get_attr(self, TVR_STR("skill_group_action_spaces")),
                              final_mask, py::int_(n));

  py::object policy_result = tvr::call_method_kw(tvr::get_attr(self, TVR_STR("selector_model")),
                                                 TVR_STR("compute_single_action"), TVR_NAMES("explore"), policy_input,
                                                 Py_False);
  py::object policy_action = tvr::steal_or_throw(PySequence_GetItem(policy_result.ptr(), 0));
  return tvr::call_method(chooser, TVR_STR("transform_action"), teacher_obs, policy_action);
}

py::object programmed_choice(py::handle self, py::handle obs) {
  py::object chooser = tvr::get_attr(self, TVR_STR("chooser_exec"));
  py::object action = tvr::call_method(chooser, TVR_STR("compute_single_action"), obs);
  py::setattr(self, TVR_STR("done"), tvr::call_method(chooser, TVR_STR("compute_done"), obs, action));
  // The child chosen last keeps running until it is done.
  py::object prev = tvr::get_attr(self, TVR_STR("prev_selector_action"));
  if (!tvr::truthy(tvr::call_method(child_runner_at(self, prev), TVR_STR("is_done")))) action = prev;
  return action;
}

py::object compute_single_action(py::object self, py::object obs) {
  py::object selector_skill = tvr::get_attr(self, TVR_STR("selector_skill"));
  py::object action = tvr::truthy(tvr::call_method(selector_skill, TVR_STR("is_controller")))
                          ? programmed_choice(self, obs)
                          : learned_choice(self, selector_skill, obs);

  py::setattr(self, TVR_STR("prev_selector_action"), action);
  py::object child = tvr::get_attr(self, TVR_STR("children_skills"))[action];
  py::object runner = tvr::get_attr(self, TVR_STR("child_skill_processors"))[tvr::call_method(child, TVR_STR("get_name"))];
  return tvr::call_method(runner, TVR_STR("compute_single_action"), obs);
}

py::object reset(py::object self) {
  tvr::call_method(tvr::get_attr(self, TVR_STR("chooser_exec")), TVR_STR("reset"));
  // Each runner held while its reset (user code) runs, which may change the mapping.
  tvr::for_each_item(tvr::get_attr(self, TVR_STR("child_skill_processors")),
                     [](py::handle, py::handle runner) { tvr::call_method(runner, TVR_STR("reset")); });
  return py::none();
}

py::object is_done(py::object self) { return tvr::get_attr(self, TVR_STR("done")); }

py::list execute(py::object self, py::object obs) {
  py::list result;
  result.append(tvr::call_method(self, TVR_STR("compute_single_action"), obs));
  return result;
}

py::object get_action_space(py::object self) {
  return tvr::call_method(tvr::get_attr(self, TVR_STR("selector_skill")), TVR_STR("get_action_space"));
}

}  // namespace

PYBIND11_MODULE(chooser_exec, m) {
  m.doc() = "Skill execution: SelectorProcessor, the runner of one selector and the runners below it.";
  mod.set(m);

  m.attr("np") = py::module_::import("numpy");
  m.attr("SelectorRepeatType") =
      py::module_::import("tarvelion_core.agent.skill.e_skill_type").attr("SelectorRepeatType");
  m.attr("BaseSkillProcessor") = py::module_::import("tarvelion_ray.env.solo_runner").attr("BaseSkillProcessor");
  m.attr("ControllerProcessor") = py::module_::import("tarvelion_ray.env.rulebook_exec").attr("ControllerProcessor");
  m.attr("create_model_from_skill") =
      py::module_::import("tarvelion_ray.model.policy_net").attr("create_model_from_skill");
  m.attr("TeacherProcessor") = py::module_::import("tarvelion_ray.env.coach_lens").attr("TeacherProcessor");

  tvr::ClassBuilder cls(m, "SelectorProcessor");
  cls.attr("__doc__", py::str("Runs one selector at inference: each call chooses one child (through the\n"
                              "selector's controller, or its restored policy under the action mask and the\n"
                              "fixed-order rule) and returns that child's simulator action."));
  cls.def("__init__", &init, py::arg("selector_skill"), py::arg("children_skills"), py::arg("sensors"),
          py::arg("perceptors"), py::arg("skill_groups"))
      .def("compute_single_action", &compute_single_action, py::arg("obs"))
      .def("reset", &reset)
      .def("is_done", &is_done)
      .def("execute", &execute, py::arg("obs"))
      .def("get_action_space", &get_action_space);
  cls.create();
}
