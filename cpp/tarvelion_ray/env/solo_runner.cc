// tarvelion_ray.env.solo_runner: BaseSkillProcessor, the runner of one skill
// at inference.
//
// A learned skill answers through its teacher's transforms and its restored
// policy (exploration off), a programmed skill through its controller. The
// skills that feed it through skill groups get runners of their own, built
// depth first with it. The teacher's mapping and the policy's input are made
// by the functions the training environment makes them with, in the layout
// the restored policy was trained on, so the policy and the teacher's hooks
// get at run time what they got in training.
// The module has no logger and sends no telemetry of its own: every record
// of a call comes from the hook processors it calls.
#include <pybind11/pybind11.h>

#include "support/build_path.h"
#include "support/feeding_runners.h"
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

  py::list runners;
  py::list names;
  py::list spaces;
  self.attr("skill_group_skill_processor") = runners;
  tvr::build_feeding_runners(
      tvr::call_method(skill, TVR_STR("get_name")), skill_groups, sensors, perceptors, module_attr("BaseSkillProcessor"),
      [&](py::handle first) {
        return module_attr("ControllerProcessor")(tvr::call_method(first, TVR_STR("get_teacher_cls")), sensors,
                                                  perceptors, skill_groups);
      },
      // Imported when first needed: the selector runner's module imports this one.
      [] { return py::module_::import("tarvelion_ray.env.chooser_exec").attr("SelectorProcessor"); }, runners, &names,
      &spaces);
  // The names under which the feeding actions enter the teacher's mapping, as
  // the training environment enters them.
  self.attr("skill_group_skill_names") = names;

  if (tvr::truthy(tvr::call_method(skill, TVR_STR("is_controller")))) {
    self.attr("processor") = module_attr("ControllerProcessor")(tvr::call_method(skill, TVR_STR("get_teacher_cls")),
                                                                 sensors, perceptors, skill_groups);
  } else {
    self.attr("processor") =
        module_attr("TeacherProcessor")(tvr::call_method(skill, TVR_STR("get_teacher_cls")), sensors, perceptors);
    self.attr("model") = module_attr("create_model_from_skill")(skill);
    // The input the restored policy was trained on decides the mask and the
    // feeding entries' values, whatever the skill object holds now; a policy
    // that does not tell takes the declared spaces.
    tvr::store_trained_layout(self, tvr::get_attr(self, TVR_STR("model")), spaces,
                              tvr::action_mask_length(tvr::get_attr(self, TVR_STR("action_space"))));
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

  // The teacher's mapping and the policy input are built by the functions the
  // training environment builds them with: the teacher's hooks and the
  // restored policy get here what they got in training.
  tvr::SkillView view = tvr::skill_view(processor, obs, tvr::get_attr(self, TVR_STR("skill_group_skill_processor")),
                                        tvr::get_attr(self, TVR_STR("skill_group_skill_names")));
  py::dict prepared_obs = tvr::skill_policy_input(processor, obs, view, tvr::load_layout(self));

  py::object policy_result = tvr::call_method_kw(tvr::get_attr(self, TVR_STR("model")), TVR_STR("compute_single_action"),
                                                 TVR_NAMES("explore"), prepared_obs, Py_False);
  py::object raw_action = tvr::steal_or_throw(PySequence_GetItem(policy_result.ptr(), 0));

  // Like a training step, which hands the teacher the policy's action as
  // RLlib passed it.
  py::object action = tvr::call_method(processor, TVR_STR("transform_action"), view.teacher_obs, raw_action);
  py::setattr(self, TVR_STR("done"), tvr::call_method(processor, TVR_STR("compute_done"), view.teacher_obs, raw_action));
  return action;
}

py::object reset(py::object self) {
  tvr::call_method(tvr::get_attr(self, TVR_STR("processor")), TVR_STR("reset"));
  tvr::reset_all(tvr::get_attr(self, TVR_STR("skill_group_skill_processor")));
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
