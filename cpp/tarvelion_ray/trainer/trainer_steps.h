// The steps both trainers share: the settings bundle, the per-iteration log
// line, telemetry record and scrubbed result, and the checkpoint save with
// its hand-back. Each takes the calling module, whose globals (logger,
// historian, settings) are read at call time.
#pragma once

#include <pybind11/pybind11.h>

#include "support/pyutil.h"
#include "support/ray_cpus.h"
#include "support/text.h"
#include "tarvelion_ray/model/model_name.h"

namespace tvr::trainer {

namespace py = pybind11;
using namespace py::literals;

// The module globals both trainers read at call time (a host or a test may
// rebind them): RLlib's classes, the SDK's settings, logger and historian,
// the policy model, the trainer base and the callbacks.
inline void bind_globals(py::module_ m) {
  m.attr("Algorithm") = py::module_::import("ray.rllib.algorithms").attr("Algorithm");
  m.attr("PPOConfig") = py::module_::import("ray.rllib.algorithms.ppo").attr("PPOConfig");
  m.attr("ModelCatalog") = py::module_::import("ray.rllib.models").attr("ModelCatalog");
  m.attr("ESkillType") = py::module_::import("tarvelion_core.agent.skill.e_skill_type").attr("ESkillType");
  bind_historian(m);
  bind_logger(m);
  m.attr("RuntimeConfig") = py::module_::import("tarvelion_core.config.runtime_config").attr("RuntimeConfig");
  m.attr("settings") = py::module_::import("tarvelion_core.settings").attr("settings");
  m.attr("TorchSkillModel") = py::module_::import("tarvelion_ray.model.policy_net").attr("TorchSkillModel");
  py::module_ common = py::module_::import("tarvelion_ray.trainer.drill_common");
  m.attr("SkillTrainerBase") = common.attr("SkillTrainerBase");
  m.attr("TrainingEnvs") = common.attr("TrainingEnvs");
  m.attr("TarvelionCallbacks") = py::module_::import("tarvelion_ray.drill_hooks").attr("TarvelionCallbacks");
}

// The bundle's inner mapping up to and including "skill_groups"; the caller
// adds its own entries and then `finish_bundle`.
inline py::dict bundle_head(py::handle self) {
  py::object skill = self.attr("skill");
  py::object config = self.attr("config");
  py::dict inner;
  inner["skill"] = skill;
  inner["id"] = config.attr("env").attr("name");
  inner["env_init"] = config.attr("env").attr("init");
  inner["teacher_cls"] = skill.attr("get_teacher_cls")();
  inner["first_scenario"] = skill.attr("get_current_scenario")();
  inner["sensors"] = self.attr("sensors");
  inner["perceptors"] = self.attr("perceptors");
  inner["skill_groups"] = self.attr("skill_groups");
  return inner;
}

inline py::dict finish_bundle(py::handle module, py::dict inner) {
  py::object settings = module.attr("settings");
  inner["historian_moniker"] = settings.attr("TARVELION_HISTORIAN_MONIKER");
  inner["historian_topic"] = settings.attr("TARVELION_HISTORIAN_TOPIC");
  py::dict bundle;
  bundle["tarvelion"] = inner;
  return bundle;
}

// Right before an algorithm is built from `config` or restored from
// `checkpoint_dir`: a warning through the module's logger when Ray cannot
// give it its CPUs now.
inline void check_cpus_to_build(py::handle module, py::handle self, py::handle config) {
  tvr::warn_if_cpus_short(module.attr("logger"), config, "Skill '", self.attr("skill"));
}

inline void check_cpus_to_restore(py::handle module, py::handle self, py::handle checkpoint_dir) {
  tvr::warn_if_cpus_short_to_restore(module.attr("logger"), checkpoint_dir, "Skill '", self.attr("skill"));
}

inline void log_iteration(py::handle module, py::handle self, py::handle i, py::handle training_iters) {
  py::object skill = self.attr("skill");
  module.attr("logger").attr("info")(tvr::cat("Training '", self.attr("skill_type").attr("name"), "' '",
                                              skill.attr("get_name")(), "' for ",
                                              py::reinterpret_borrow<py::object>(i) + py::int_(1), "/",
                                              training_iters, " training cycles"));
}

// The iteration's result for the trainer's own record: the result and its
// "config" copied (the callbacks' record already holds the result's own
// objects, so they must not change), with the entries that hold the settings
// bundle, functions and classes cleared.
inline py::object scrubbed_copy(py::handle result) {
  py::object scrubbed = result.attr("copy")();
  py::object config = scrubbed[py::str("config")].attr("copy")();
  scrubbed[py::str("config")] = config;
  for (const char *key : {"env_config", "env_task_fn", "torch_compile_learner_what_to_compile", "sample_collector",
                          "policy_mapping_fn", "callbacks"}) {
    config[py::str(key)] = py::none();
  }
  return scrubbed;
}

// The record, then the reward line, of one iteration.
inline void report_iteration(py::handle module, py::handle self, py::handle i, py::handle training_iters,
                             py::handle result) {
  py::object skill = self.attr("skill");
  py::object scrubbed = scrubbed_copy(result);
  py::dict data;
  data["name"] = skill.attr("get_name")();
  data["is_done"] = skill.attr("is_done_training")();
  data["iteration"] = i;
  data["iteration_total"] = training_iters;
  data["result"] = scrubbed;
  module.attr("telemetry_historian")
      .attr("sink")("category"_a = "agent", "category_sub"_a = "skill-training-iteration", "data"_a = data);
  self.attr("_print_reward")(scrubbed, "- result: ");
}

// The environments of a restored algorithm start on the scenario of the
// original build; from here on they follow the skill's current one.
inline py::object restored_envs(py::handle module, py::handle algo, py::handle skill) {
  py::object scenario = skill.attr("get_current_scenario")();
  py::object envs = module.attr("TrainingEnvs")(algo, scenario);
  if (!scenario.is_none()) envs.attr("set_task")(scenario);
  return envs;
}

// The training loop: per iteration the log line, `train()`, the host-side
// curriculum, the record and reward line; stops once the skill is done.
inline void run_iterations(py::handle module, py::handle self, py::handle algo, py::handle envs,
                           py::handle training_iters) {
  py::object skill = self.attr("skill");
  for (py::handle i : py::module_::import("builtins").attr("range")(training_iters)) {
    log_iteration(module, self, i, training_iters);
    py::object result = algo.attr("train")();
    self.attr("_run_curriculum")(envs, result);
    report_iteration(module, self, i, training_iters, result);
    if (tvr::truthy(skill.attr("is_done_training")())) break;
  }
}

// Saves into <checkpoint_path>/<skill name> and hands the saved path to the
// skill. A relative location is resolved here, against the host's working
// directory: environments that restore the skill later may run on another
// node, in another directory.
inline void save_checkpoint(py::handle module, py::handle self, py::handle algo) {
  py::object skill = self.attr("skill");
  py::object location = tvr::host_absolute_path(tvr::cat(
      self.attr("config").attr("runtime").attr("model").attr("checkpoint_path"), "/", skill.attr("get_name")()));
  py::object saved = algo.attr("save")("checkpoint_dir"_a = location).attr("checkpoint").attr("path");
  module.attr("logger").attr("info")(
      tvr::cat("Saving skill '", skill.attr("get_name")(), "' checkpoint to '", saved, "'"));
  skill.attr("set_checkpoint_directory")(saved);
}

}  // namespace tvr::trainer
