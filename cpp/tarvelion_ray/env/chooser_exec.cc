// tarvelion_ray.env.chooser_exec: SelectorProcessor, the runner of one
// selector at inference.
//
// Each call chooses one child (through the selector's controller, or through
// its restored policy under the teacher's mask and the fixed-order rule, with
// the input and mask the selector's training environment gives) and returns
// the action that the chosen child's runner computes from the same
// observation; a selector that feeds another skill returns its choice
// instead, the value its policy was trained to give. Children and feeding
// skills may be selectors again, so one runner holds a whole tree of
// runners, built depth first.
// The module has no logger and sends no telemetry of its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <vector>

#include "support/arrays.h"
#include "support/build_path.h"
#include "support/feeding_runners.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/policy_input.h"
#include "support/guards.h"
#include "support/text.h"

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
          py::object perceptors, py::object skill_groups, py::object feeding) {
  // Refuses a selector that is already being built further up (a cycle
  // through skill groups or children would recurse without end).
  tvr::BuildScope scope(tvr::call_method(selector_skill, TVR_STR("get_name")));

  self.attr("sensors") = sensors;
  self.attr("perceptors") = perceptors;
  self.attr("skill_groups") = skill_groups;
  self.attr("selector_skill") = selector_skill;

  py::list runners;
  py::list names;
  py::list spaces;
  self.attr("skill_group_skill_processor") = runners;
  tvr::build_feeding_runners(
      tvr::call_method(selector_skill, TVR_STR("get_name")), skill_groups, sensors, perceptors,
      module_attr("BaseSkillProcessor"),
      [&](py::handle first) {
        return module_attr("ControllerProcessor")(tvr::call_method(first, TVR_STR("get_teacher_cls")), sensors,
                                                  perceptors, skill_groups);
      },
      [] { return module_attr("SelectorProcessor"); }, runners, &names, &spaces);
  self.attr("skill_group_skill_names") = names;

  const bool programmed = tvr::truthy(tvr::call_method(selector_skill, TVR_STR("is_controller")));
  if (programmed) {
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
  const py::ssize_t n = static_cast<py::ssize_t>(child_ids.size());
  self.attr("child_ids") = child_ids;
  self.attr("done") = py::bool_(false);
  self.attr("no_mask") = tvr::int8_filled(n, 1);
  self.attr("prev_selector_action") = py::int_(0);
  // An episode starts with a free first choice, as the training environment
  // leaves it after its reset.
  self.attr("episode_start") = py::bool_(true);
  self.attr("feeding") = py::bool_(tvr::truthy(feeding));
  if (!programmed) {
    // The input the restored policy was trained on; a policy that does not
    // tell takes the declared spaces and one mask entry per child.
    tvr::store_trained_layout(self, tvr::get_attr(self, TVR_STR("selector_model")), spaces, n);
  }
}

// ---- one step -------------------------------------------------------------

py::object child_runner_at(py::handle self, py::handle index) {
  py::object name = tvr::get_attr(self, TVR_STR("child_ids"))[index];
  return tvr::get_attr(self, TVR_STR("child_skill_processors"))[name];
}

// The selector mask of a learned choice: free at an episode's start, else the
// training environment's fixed-order rule over the child chosen last. A
// previous child that is done ends a selector that does not repeat.
bool selector_mask(py::handle self, py::handle selector_skill, py::ssize_t n, std::vector<int8_t> &mask) {
  if (tvr::truthy(tvr::get_attr(self, TVR_STR("episode_start")))) return false;
  if (!tvr::truthy(tvr::call_method(selector_skill, TVR_STR("is_fixed_order")))) return false;
  py::object prev = tvr::get_attr(self, TVR_STR("prev_selector_action"));
  const py::ssize_t p = tvr::as_ssize(prev);
  if (p < 0 || p >= n) {
    tvr::raise(PyExc_Exception,
               tvr::cat("Child index ", prev, " is out of range: the selector has ", py::int_(n), " children"));
  }
  const bool p_done = tvr::truthy(tvr::call_method(child_runner_at(self, prev), TVR_STR("is_done")));
  bool repeats = false;
  if (p_done) {
    py::object repeat = tvr::call_method(selector_skill, TVR_STR("Fis_repeat"));
    repeats = tvr::names_equal(repeat, module_attr("SelectorRepeatType").attr("REPEAT"));
    if (!repeats) py::setattr(self, TVR_STR("done"), py::bool_(true));
  }
  mask = tvr::fixed_order_mask(n, p, p_done, [&] { return repeats; });
  return true;
}

py::object learned_choice(py::handle self, py::handle selector_skill, py::handle obs) {
  py::object chooser = tvr::get_attr(self, TVR_STR("chooser_exec"));
  py::object filtered = tvr::call_method(chooser, TVR_STR("obs_to_filtered_latent_space"), obs);
  py::object teacher_obs = tvr::call_method(chooser, TVR_STR("transform_obs"), filtered, py::none());

  const py::ssize_t n = static_cast<py::ssize_t>(py::len(tvr::get_attr(self, TVR_STR("child_ids"))));
  std::vector<int8_t> mask;
  const bool masked = selector_mask(self, selector_skill, n, mask);
  py::dict policy_input = tvr::selector_policy_input(chooser, obs, filtered, teacher_obs,
                                                     tvr::get_attr(self, TVR_STR("skill_group_skill_processor")), self,
                                                     tvr::load_layout(self), n, masked ? &mask : nullptr);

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
  py::setattr(self, TVR_STR("episode_start"), py::bool_(false));
  py::object child = tvr::get_attr(self, TVR_STR("children_skills"))[action];
  py::object runner = tvr::get_attr(self, TVR_STR("child_skill_processors"))[tvr::call_method(child, TVR_STR("get_name"))];
  py::object child_action = tvr::call_method(runner, TVR_STR("compute_single_action"), obs);
  // A feeding selector feeds its choice: the value its policy learnt to give.
  return tvr::truthy(tvr::get_attr(self, TVR_STR("feeding"))) ? action : child_action;
}

// A new episode starts as the runner started: free first choice, child 0
// remembered, not done, feeding runners fresh.
py::object reset(py::object self) {
  tvr::call_method(tvr::get_attr(self, TVR_STR("chooser_exec")), TVR_STR("reset"));
  // Each runner held while its reset (user code) runs, which may change the mapping.
  tvr::for_each_item(tvr::get_attr(self, TVR_STR("child_skill_processors")),
                     [](py::handle, py::handle runner) { tvr::call_method(runner, TVR_STR("reset")); });
  tvr::reset_all(tvr::get_attr(self, TVR_STR("skill_group_skill_processor")));
  py::setattr(self, TVR_STR("done"), py::bool_(false));
  py::setattr(self, TVR_STR("prev_selector_action"), py::int_(0));
  py::setattr(self, TVR_STR("episode_start"), py::bool_(true));
  return py::none();
}

py::object is_done(py::object self) { return tvr::get_attr(self, TVR_STR("done")); }

py::list execute(py::object self, py::object obs) {
  py::list result;
  result.append(tvr::call_method(self, TVR_STR("compute_single_action"), obs));
  return result;
}

// A feeding selector's answer is a child index, a value of the Discrete
// space over its children.
py::object get_action_space(py::object self) {
  if (tvr::truthy(tvr::get_attr(self, TVR_STR("feeding")))) {
    return module_attr("spaces").attr("Discrete")(py::len(tvr::get_attr(self, TVR_STR("child_ids"))));
  }
  return tvr::call_method(tvr::get_attr(self, TVR_STR("selector_skill")), TVR_STR("get_action_space"));
}

py::object get_skill_name(py::object self) {
  return tvr::call_method(tvr::get_attr(self, TVR_STR("selector_skill")), TVR_STR("get_name"));
}

}  // namespace

PYBIND11_MODULE(chooser_exec, m) {
  m.doc() = "Skill execution: SelectorProcessor, the runner of one selector and the runners below it.";
  mod.set(m);

  m.attr("np") = py::module_::import("numpy");
  m.attr("spaces") = py::module_::import("gymnasium.spaces");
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
          py::arg("perceptors"), py::arg("skill_groups"), py::kw_only(), py::arg("feeding") = false)
      .def("compute_single_action", &compute_single_action, py::arg("obs"))
      .def("reset", &reset)
      .def("is_done", &is_done)
      .def("execute", &execute, py::arg("obs"))
      .def("get_action_space", &get_action_space)
      .def("get_skill_name", &get_skill_name);
  cls.create();
}
