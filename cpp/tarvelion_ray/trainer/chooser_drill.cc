// tarvelion_ray.trainer.chooser_drill: SkillTrainerSelector, which trains a
// selector skill's policy (at every step, which child acts) with PPO on the
// selector environment "tarvelion_selector_env".
//
// Its children are handed to the environments as the child map, by name in
// the selector's child order, which is the order of the selector's actions;
// every learned skill below the selector must have been trained first.
#include <pybind11/pybind11.h>

#include <limits>

#include "support/guards.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/text.h"
#include "tarvelion_ray/trainer/trainer_steps.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Trains a selector skill's policy with PPO on the "tarvelion_selector_env" environment. train()
// registers the custom model and maps each child skill's name to the child. With no checkpoint it
// builds a fresh algorithm from the shared bundle head plus that child map; otherwise it restores
// the algorithm from the skill's checkpoint directory. It then runs the training iterations
// through a TrainingEnvs view of the environments and saves a checkpoint. After each iteration,
// curriculum_fn_callback logs reward statistics and decides whether the skill moves to its next
// scenario.
tvr::ModuleRef mod;

using tvr::kModelName;

py::object logger() { return mod.attr("logger"); }

// ---- construction -------------------------------------------------------

void init(py::object self, py::object skill, py::object skill_type, py::object config, py::object sensors,
          py::object perceptors, py::object skill_groups) {
  // The base constructor runs first; the attributes it sets are then set again, and the
  // selector-only ones (children_skills, set_reward, algo) are added.
  mod.attr("SkillTrainerBase").attr("__init__")(self, skill, skill_type, config, sensors, perceptors, skill_groups);
  self.attr("skill") = skill;
  self.attr("skill_type") = skill_type;
  self.attr("children_skills") = skill.attr("get_children_skills")();
  self.attr("config") = config;
  self.attr("sensors") = sensors;
  self.attr("perceptors") = perceptors;
  self.attr("skill_groups") = skill_groups;
  self.attr("set_reward") = false;
  self.attr("algo") = py::none();
}

// An agent id containing a hyphen is its own policy id; any other id shares "high_level_policy".
// For example, "nav-1" maps to "nav-1" and "selector" maps to "high_level_policy".
py::object policy_map_fn(py::object /*self*/, py::object agent_id, py::object /*episode*/, py::object /*worker*/) {
  if (tvr::contains(agent_id, py::str("-"))) return agent_id;
  return py::str("high_level_policy");
}

// ---- curriculum -----------------------------------------------------------

py::object curriculum_fn_callback(py::object self, py::object train_results, py::object task_settable_env,
                                  py::object /*env_ctx*/) {
  py::object skill = self.attr("skill");
  // A missing "hist_stats" or "episode_reward" key raises here, before anything is logged.
  py::object rewards = train_results[py::str("hist_stats")][py::str("episode_reward")];
  const py::ssize_t count = py::len(rewards);
  py::object mean, lowest, highest;
  // No finished episode in the iteration: NaN statistics, as the trainer's
  // reward line shows them.
  if (count == 0) {
    mean = lowest = highest = py::float_(std::numeric_limits<double>::quiet_NaN());
  } else {
    py::module_ builtins = py::module_::import("builtins");
    mean = mod.attr("mean")(rewards);
    lowest = builtins.attr("min")(rewards);
    highest = builtins.attr("max")(rewards);
  }
  // These are the same statistics as the base _get_reward, but the line carries no episode length.
  logger().attr("info")(tvr::cat(skill.attr("get_name")(), ": {\"mean\": ", mean, ", \"max\": ", highest,
                                 ", \"min\": ", lowest, ", \"count\": ", py::int_(count), "}"));
  logger().attr("info")(tvr::cat("success rate: ", task_settable_env.attr("get_success_rate")()));

  // The counter starts again from 0 after a move too, so the next scenario
  // has to be mastered on its own.
  if (task_settable_env.attr("get_success_rate")() > py::int_(100)) skill.attr("move_to_next_scenario")();
  // The counter is reset on every call, moved or not, so the rate compared above covers only the
  // episodes since the previous callback.
  task_settable_env.attr("reset_success_rate")();
  // The current scenario is returned whether or not it moved; the host's curriculum step changes
  // the environments' task only when this differs from it.
  return skill.attr("get_current_scenario")();
}

// ---- training -------------------------------------------------------------

py::object build_algorithm(py::object self, const py::dict &bundle) {
  // The runtime settings give the number of rollout workers and environments per worker; no GPU is
  // requested.
  py::object runtime = self.attr("config").attr("runtime");
  py::dict model;
  model["custom_model"] = kModelName;
  py::dict evaluation_config;
  // Evaluation runs every 10 training iterations, for a duration of 10, with exploration off and
  // never in parallel with training.
  evaluation_config["explore"] = false;
  py::object algo_config = mod.attr("PPOConfig")()
      .attr("rollouts")("num_rollout_workers"_a = runtime.attr("workers"),
                        "num_envs_per_worker"_a = runtime.attr("envs_per_worker"))
      .attr("resources")("num_gpus"_a = 0)
      .attr("environment")("env"_a = "tarvelion_selector_env", "env_config"_a = bundle)
      .attr("rl_module")("_enable_rl_module_api"_a = false)
      .attr("training")("_enable_learner_api"_a = false, "model"_a = model)
      .attr("evaluation")("evaluation_num_workers"_a = 1, "evaluation_interval"_a = 10, "evaluation_duration"_a = 10,
                          "evaluation_parallel_to_training"_a = false, "evaluation_config"_a = evaluation_config)
      .attr("callbacks")(mod.attr("TarvelionCallbacks"));
  // CPU availability is checked before build(), which would otherwise start the workers.
  tvr::trainer::check_cpus_to_build(mod.get(), self, algo_config);
  return algo_config.attr("build")();
}

py::object train(py::object self, py::object training_iters) {
  namespace steps = tvr::trainer;
  mod.attr("ModelCatalog").attr("register_custom_model")(kModelName, mod.attr("TorchSkillModel"));

  py::dict child_map;
  // The dict keeps the selector's child order, which is the order of its actions. A later child
  // with the same name replaces an earlier one.
  for (py::handle child : self.attr("children_skills")) child_map[child.attr("get_name")()] = child;

  py::object skill = self.attr("skill");
  py::object envs_cls = mod.attr("TrainingEnvs");
  py::object algo, envs;
  // A skill with no checkpoint directory is trained from scratch.
  if (skill.attr("get_checkpoint_dir")().is_none()) {
    py::dict inner = steps::bundle_head(self);
    inner["child_agent_id_skill_map"] = child_map;
    algo = build_algorithm(self, steps::finish_bundle(mod.get(), inner));
    // The environments' view starts at the bundle's first scenario, the task the fresh
    // environments were given.
    envs = envs_cls(algo, inner["first_scenario"]);
  } else {
    py::object checkpoint_dir = skill.attr("get_checkpoint_dir")();
    steps::check_cpus_to_restore(mod.get(), self, checkpoint_dir);
    // The algorithm comes back with the configuration stored in its checkpoint, so the child map
    // built above is not used on this path.
    algo = mod.attr("Algorithm").attr("from_checkpoint")(checkpoint_dir);
    envs = steps::restored_envs(mod.get(), algo, skill);
  }

  steps::run_iterations(mod.get(), self, algo, envs, training_iters);
  // The checkpoint is saved only after every iteration has run.
  steps::save_checkpoint(mod.get(), self, algo);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(chooser_drill, m) {
  m.doc() = "Selector trainer: trains which child skill a selector runs at every step.";
  mod.set(m);

  // The curriculum callback uses this mean for its reward line.
  m.attr("mean") = py::module_::import("statistics").attr("mean");
  tvr::trainer::bind_globals(m);

  tvr::ClassBuilder cls(m, "SkillTrainerSelector");
  cls.def("__init__", &init, py::arg("skill"), py::arg("skill_type"), py::arg("config"), py::arg("sensors"),
          py::arg("perceptors"), py::arg("skill_groups"))
      .def("policy_map_fn", &policy_map_fn, py::arg("agent_id"), py::arg("episode"), py::arg("worker"))
      .def("curriculum_fn_callback", &curriculum_fn_callback, py::arg("train_results"), py::arg("task_settable_env"),
           py::arg("env_ctx"),
           "Logs the iteration's rewards and success count, and returns the scenario to train next.")
      .def("train", &train, py::arg("training_iters") = 1000,
           "Trains the selector, saves the checkpoint and hands its path to the skill.");
  // The class is created with the module's SkillTrainerBase as its base.
  cls.create(py::make_tuple(m.attr("SkillTrainerBase")));
}
