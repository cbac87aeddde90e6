// tarvelion_ray.env.solo_runner: BaseSkillProcessor, the runner of one skill
// at inference.
//
// A learned skill answers through its teacher's transforms and its restored
// policy (exploration off), a programmed skill through its controller. The
// skills that feed it through skill groups get runners of their own, built
// depth first with it; their actions join the learned policy's input, which
// is laid out exactly as the training environment lays out its observation.
// The module has no logger and sends no telemetry of its own: every record
// of a call comes from the hook processors it calls.
#include <pybind11/pybind11.h>

#include "support/build_path.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/policy_input.h"

namespace py = pybind11;

namespace {

tvr::ModuleRef mod;

py::object module_attr(const char *name) { return mod.attr(name); }

// ---- construction -------------------------------------------------------

void init(py::object self, py::object skill, py::object sensors, py::object perceptors, py::object skill_groups) {
  // Refuses a skill that is already being built further up: skill groups
  // that feed a skill back to itself would otherwise recurse without end.
  tvr::BuildScope scope(tvr::call_method(skill, TVR_STR("get_name")));

  self.attr("sensors") = sensors;
  self.attr("perceptors") = perceptors;
  self.attr("skill_groups") = skill_groups;
  self.attr("skill") = skill;
  self.attr("action_space") = tvr::call_method(skill, TVR_STR("get_action_space"));

  py::list feeding;
  py::list feeding_spaces;
  self.attr("skill_group_skill_processor") = feeding;
  // The declared spaces of the feeding actions, read once like the training
  // environment reads them when it declares its observation space.
  self.attr("skill_group_action_spaces") = feeding_spaces;
  py::object own_name = tvr::call_method(skill, TVR_STR("get_name"));
  for (py::handle group : skill_groups) {
    py::object second_name = tvr::call_method(tvr::call_method(group, TVR_STR("get_second_skill")), TVR_STR("get_name"));
    if (!tvr::names_equal(second_name, own_name)) continue;
    py::object first = tvr::call_method(group, TVR_STR("get_first_skill"));
    py::object runner;
    if (tvr::truthy(tvr::call_method(first, TVR_STR("is_controller")))) {
      runner = module_attr("ControllerProcessor")(tvr::call_method(first, TVR_STR("get_teacher_cls")), sensors,
                                                   perceptors, skill_groups);
    } else {
      runner = module_attr("BaseSkillProcessor")(first, sensors, perceptors, skill_groups);
    }
    feeding.append(runner);
    feeding_spaces.append(tvr::call_method(first, TVR_STR("get_action_space")));
  }

  if (tvr::truthy(tvr::call_method(skill, TVR_STR("is_controller")))) {
    self.attr("processor") = module_attr("ControllerProcessor")(tvr::call_method(skill, TVR_STR("get_teacher_cls")),
                                                                 sensors, perceptors, skill_groups);
  } else {
    self.attr("processor") =
        module_attr("TeacherProcessor")(tvr::call_method(skill, TVR_STR("get_teacher_cls")), sensors, perceptors);
    self.attr("model") = module_attr("create_model_from_skill")(skill);
  }
  self.attr("done") = py::bool_(false);
}

// ---- one step -------------------------------------------------------------

py::object compute_single_action(py::object self, py::object obs) {
  py::object skill = tvr::get_attr(self, TVR_STR("skill"));
  py::object processor = tvr::get_attr(self, TVR_STR("processor"));

  if (tvr::truthy(tvr::call_method(skill, TVR_STR("is_controller")))) {
    py::object action = tvr::call_method(processor, TVR_STR("compute_single_action"), obs);
    py::setattr(self, TVR_STR("done"), tvr::call_method(processor, TVR_STR("compute_done"), obs, action));
    return action;
  }

  // The teacher part and the mask are made exactly as the training
  // environment makes them from a simulator observation (the teacher's
  // transform of the flat filtered values; the mask hook on the raw
  // observation), so the restored policy gets the input it was trained on.
  py::object teacher_part = tvr::call_method(processor, TVR_STR("obs_to_filtered_observation_gym_space"), obs);
  py::object teacher_mask = tvr::call_method(processor, TVR_STR("compute_action_mask"), obs, py::none());
  py::list feeding_actions;
  for (py::handle runner : tvr::get_attr(self, TVR_STR("skill_group_skill_processor"))) {
    feeding_actions.append(tvr::call_method(runner, TVR_STR("compute_single_action"), obs));
  }
  // Feeding actions as values of their spaces, and a mask exactly when the
  // action space takes one (ones when the teacher gives none).
  py::dict prepared_obs =
      tvr::policy_observation(teacher_part, feeding_actions, tvr::get_attr(self, TVR_STR("skill_group_action_spaces")),
                              teacher_mask, tvr::call_method(skill, TVR_STR("get_action_space")));

  py::object policy_result = tvr::call_method_kw(tvr::get_attr(self, TVR_STR("model")), TVR_STR("compute_single_action"),
                                                 TVR_NAMES("explore"), prepared_obs, Py_False);
  py::object raw_action = tvr::steal_or_throw(PySequence_GetItem(policy_result.ptr(), 0));

  py::object action = tvr::call_method(processor, TVR_STR("transform_action"), teacher_part, raw_action);
  py::setattr(self, TVR_STR("done"), tvr::call_method(processor, TVR_STR("compute_done"), teacher_part, action));
  return action;
}

py::object reset(py::object self) {
  tvr::call_method(tvr::get_attr(self, TVR_STR("processor")), TVR_STR("reset"));
  py::setattr(self, TVR_STR("done"), py::bool_(false));
  return py::none();
}

py::object is_done(py::object self) { return tvr::get_attr(self, TVR_STR("done")); }

py::list execute(py::object self, py::object obs) {
  py::list result;
  result.append(tvr::call_method(self, TVR_STR("compute_single_action"), obs));
  return result;
}

py::object get_skill_name(py::object self) {
  return tvr::call_method(tvr::get_attr(self, TVR_STR("skill")), TVR_STR("get_name"));
}

py::object get_action_space(py::object self) {
  return tvr::call_method(tvr::get_attr(self, TVR_STR("skill")), TVR_STR("get_action_space"));
}

}  // namespace

PYBIND11_MODULE(solo_runner, m) {
  m.doc() = "Skill execution: BaseSkillProcessor, the runner of one learned or programmed skill.";
  mod.set(m);

  m.attr("np") = py::module_::import("numpy");
  m.attr("ControllerProcessor") = py::module_::import("tarvelion_ray.env.rulebook_exec").attr("ControllerProcessor");
  m.attr("TeacherProcessor") = py::module_::import("tarvelion_ray.env.coach_lens").attr("TeacherProcessor");
  m.attr("create_model_from_skill") =
      py::module_::import("tarvelion_ray.model.policy_net").attr("create_model_from_skill");

  tvr::ClassBuilder cls(m, "BaseSkillProcessor");
  cls.attr("__doc__", py::str("Runs one skill at inference: one raw simulator observation in, the skill's\n"
                              "simulator action out. A learned skill answers through its teacher and its\n"
                              "restored policy, a programmed skill through its controller; the skills that\n"
                              "feed it through skill groups run alongside."));
  cls.def("__init__", &init, py::arg("skill"), py::arg("sensors"), py::arg("perceptors"), py::arg("skill_groups"))
      .def("compute_single_action", &compute_single_action, py::arg("obs"))
      .def("reset", &reset)
      .def("is_done", &is_done)
      .def("execute", &execute, py::arg("obs"))
      .def("get_skill_name", &get_skill_name)
      .def("get_action_space", &get_action_space);
  cls.create();
}
