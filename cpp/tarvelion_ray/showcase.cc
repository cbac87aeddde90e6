// tarvelion_ray.showcase: SkillDemo, a recorded evaluation of one skill.
//
// demo() builds a PPO algorithm on the skill environment "tarvelion" with
// rendering on and every episode recorded into the folder it is given; when
// the skill is trained, the evaluation runs the skill's trained policy, fed
// by the skill groups it was trained with. It prints the evaluation's
// result; it trains and saves nothing.
#include <pybind11/pybind11.h>

#include "support/checkpoint.h"
#include "support/guards.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/policy_input.h"
#include "support/ray_cpus.h"
#include "support/text.h"
#include "tarvelion_ray/model/model_name.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

tvr::ModuleRef mod;

using tvr::kModelName;

void init(py::object self, py::object skill, py::object config, py::object sensors, py::object perceptors,
          py::object skill_groups) {
  self.attr("skill") = skill;
  self.attr("config") = config;
  self.attr("sensors") = sensors;
  self.attr("perceptors") = perceptors;
  self.attr("gym_settings") = config.attr("get")("env", py::dict());
  self.attr("training_config") = config.attr("get")("training", py::dict());
  self.attr("skill_groups") = skill_groups;
  self.attr("algo") = py::none();
}

py::object curriculum_fn_callback(py::object self, py::object train_results, py::object /*task_settable_env*/,
                                  py::object /*env_ctx*/) {
  return self.attr("skill").attr("handle_curriculum")(train_results);
}

// The skill environment is built from the same entries as in training (the
// skill, its simulator's payload when the settings give one, the skill
// groups that feed it, telemetry settings), with rendering and recording
// into `save_directory` switched on. The folder is resolved in the host:
// the evaluation worker that records may run in another directory.
py::dict settings_bundle(py::object self, py::object save_directory) {
  py::object skill = self.attr("skill");
  py::object gym_settings = self.attr("gym_settings");
  py::object settings = mod.attr("settings");
  py::object skill_groups = self.attr("skill_groups");
  py::dict inner;
  inner["skill"] = skill;
  inner["id"] = gym_settings[py::str("name")];
  // Without "init" the settings record's own default applies.
  if (tvr::contains(gym_settings, py::str("init"))) inner["env_init"] = gym_settings[py::str("init")];
  inner["teacher_cls"] = skill.attr("get_teacher_cls")();
  inner["first_scenario"] = skill.attr("get_current_scenario")();
  inner["sensors"] = self.attr("sensors");
  inner["perceptors"] = self.attr("perceptors");
  inner["skill_groups"] = skill_groups.is_none() ? py::list() : skill_groups;
  inner["historian_moniker"] = settings.attr("TARVELION_HISTORIAN_MONIKER");
  inner["historian_topic"] = settings.attr("TARVELION_HISTORIAN_TOPIC");
  inner["is_render_enabled"] = true;
  inner["record_env"] = tvr::host_absolute_path(save_directory);
  inner["monitor"] = true;
  py::dict bundle;
  bundle["tarvelion"] = inner;
  return bundle;
}

// The trainers' network and API stack, so the trained policy's weights fit.
py::object build_algorithm(py::handle skill, py::object bundle) {
  py::dict model;
  model["custom_model"] = kModelName;
  model["_disable_preprocessor_api"] = false;
  // Rendering and recording come from the bundle through the environment
  // registry; RLlib's own render switch would only try to open a viewer.
  py::dict evaluation_config;
  py::object algo_config = mod.attr("PPOConfig")()
      .attr("rollouts")("num_rollout_workers"_a = 1)
      .attr("resources")("num_gpus"_a = 0)
      .attr("environment")("env"_a = "tarvelion", "env_config"_a = bundle)
      .attr("rl_module")("_enable_rl_module_api"_a = false)
      .attr("training")("_enable_learner_api"_a = false, "model"_a = model)
      .attr("evaluation")("evaluation_num_workers"_a = 1, "evaluation_config"_a = evaluation_config);
  tvr::warn_if_cpus_short(mod.attr("logger"), algo_config, "The demonstration of skill '", skill);
  return algo_config.attr("build")();
}

// The number of feeding entries in a policy's input, read as the runners read
// a restored policy's layout: the teacher's part, then one value per feeding
// skill.
py::ssize_t feeding_entries(py::handle policy) {
  tvr::PolicyLayout layout = tvr::trained_layout(policy);
  return layout.components.is_none() ? 0 : static_cast<py::ssize_t>(py::len(layout.components)) - 1;
}

// The trained policy's input must be the demonstration environment's, or
// its weights do not fit (or fit and read the wrong values).
void check_trained_input(py::handle skill, py::handle trained, py::handle built) {
  const py::ssize_t trained_feeding = feeding_entries(trained), built_feeding = feeding_entries(built);
  if (trained_feeding != built_feeding) {
    tvr::raise(PyExc_ValueError,
               tvr::cat("Skill '", skill.attr("get_name")(), "' was trained with ", py::int_(trained_feeding),
                        " feeding skills and the demonstration feeds it ", py::int_(built_feeding),
                        ": give SkillDemo the skill groups it was trained with, SkillDemo(..., skill_groups=...)"));
  }
  py::object trained_shape = trained.attr("observation_space").attr("shape");
  py::object built_shape = built.attr("observation_space").attr("shape");
  if (!trained_shape.equal(built_shape)) {
    tvr::raise(PyExc_ValueError,
               tvr::cat("The checkpoint of skill '", skill.attr("get_name")(), "' takes a policy input of shape ",
                        trained_shape, " and the demonstration gives one of shape ", built_shape,
                        ": give SkillDemo the sensors, perceptors and skill groups (skill_groups=...) the skill "
                        "was trained with"));
  }
}

// Puts the trained policy's weights into the algorithm; evaluate() then
// syncs them to the evaluation worker.
void load_trained_policy(py::handle skill, py::object algo, py::object checkpoint_dir) {
  py::object policy = algo.attr("get_policy")();
  py::object restored = policy.attr("from_checkpoint")(checkpoint_dir);
  // An algorithm checkpoint gives its policies by id; a policy checkpoint
  // the policy itself.
  if (!py::hasattr(restored, "get_weights")) restored = restored[py::str("default_policy")];
  check_trained_input(skill, restored, policy);
  policy.attr("set_weights")(restored.attr("get_weights")());
}

// An evaluation whose worker was lost (a killed process, a lost node)
// comes back from RLlib as a normal result with no episode in it.
// Only a count of 0 says so: a result without one is shown as it is.
void require_episodes(py::handle skill, py::handle result) {
  if (!tvr::contains(result, py::str("evaluation"))) return;
  py::object metrics = result[py::str("evaluation")];
  if (!tvr::contains(metrics, py::str("episodes_this_iter"))) return;
  py::object episodes = metrics[py::str("episodes_this_iter")];
  if (!episodes.equal(py::int_(0))) return;
  tvr::raise(PyExc_RuntimeError,
             tvr::cat("The demonstration of skill '", skill.attr("get_name")(),
                      "' ran no episode: its evaluation worker may have been lost (a killed process or a lost "
                      "node); run the demonstration again"));
}

py::object demo(py::object self, py::object save_directory) {
  py::dict bundle = settings_bundle(self, save_directory);
  mod.attr("ModelCatalog").attr("register_custom_model")(kModelName, mod.attr("TorchSkillModel"));
  py::object skill = self.attr("skill");
  py::object algo = build_algorithm(skill, bundle);
  py::object result;
  try {
    if (tvr::truthy(skill.attr("is_done_training")())) {
      load_trained_policy(skill, algo, tvr::require_checkpoint(skill, skill.attr("get_checkpoint_dir")()));
    }
    result = algo.attr("evaluate")();
    require_episodes(skill, result);
  } catch (py::error_already_set &e) {
    if (!e.matches(PyExc_Exception)) throw;
    // A failed demonstration leaves no workers (and their environments)
    // behind in a host that carries on; its own error is the one that counts.
    try {
      algo.attr("stop")();
    } catch (py::error_already_set &stop_error) {
      if (!stop_error.matches(PyExc_Exception)) throw;
    }
    throw;
  }
  py::module_::import("builtins").attr("print")(result);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(showcase, m) {
  m.doc() = "Demonstration runner: a recorded evaluation of one skill.";
  mod.set(m);

  m.attr("PPOConfig") = py::module_::import("ray.rllib.algorithms.ppo").attr("PPOConfig");
  m.attr("ModelCatalog") = py::module_::import("ray.rllib.models").attr("ModelCatalog");
  m.attr("TorchSkillModel") = py::module_::import("tarvelion_ray.model.policy_net").attr("TorchSkillModel");
  m.attr("settings") = py::module_::import("tarvelion_core.settings").attr("settings");
  tvr::bind_logger(m);

  tvr::ClassBuilder cls(m, "SkillDemo");
  cls.def("__init__", &init, py::arg("skill"), py::arg("config"), py::arg("sensors"), py::arg("perceptors"),
          py::kw_only(), py::arg("skill_groups") = py::none())
      .def("curriculum_fn_callback", &curriculum_fn_callback, py::arg("train_results"), py::arg("task_settable_env"),
           py::arg("env_ctx"),
           "The skill's own curriculum step on one training result.")
      .def("demo", &demo, py::arg("save_directory"),
           "Runs one evaluation recorded into save_directory and prints its result.");
  cls.create();
}
