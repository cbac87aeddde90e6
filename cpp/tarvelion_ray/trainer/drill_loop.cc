// tarvelion_ray.trainer.drill_loop: SkillTrainer, which trains one learned
// skill with PPO against its simulator.
//
// train() registers the masked policy network, builds a PPO algorithm on the
// skill environment "tarvelion" (or restores one from the skill's
// checkpoint), runs the iterations with the curriculum, a telemetry record
// and a reward line after each, stops early once the skill has mastered its
// scenarios, saves the algorithm and hands the saved path to the skill.
#include <pybind11/pybind11.h>

#include "support/guards.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/text.h"
#include "tarvelion_ray/trainer/trainer_steps.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

tvr::ModuleRef mod;

using tvr::kModelName;

py::object logger() { return mod.attr("logger"); }

// ---- construction -------------------------------------------------------

void init(py::object self, py::object skill, py::object skill_type, py::object config, py::object sensor,
          py::object perceptors, py::object skill_groups) {
  mod.attr("SkillTrainerBase").attr("__init__")(self, skill, skill_type, config, sensor, perceptors, skill_groups);
  self.attr("skill") = skill;
  self.attr("skill_groups") = skill_groups;
  self.attr("config") = config;
  self.attr("sensors") = sensor;
  self.attr("perceptors") = perceptors;
  self.attr("skill_type") = skill_type;
  self.attr("algo") = py::none();
}

// ---- curriculum -----------------------------------------------------------

// More than 100 net successes in one iteration pass the current scenario.
// The counter starts again from 0 either way, so the next scenario has to be
// mastered on its own.
py::object curriculum_fn_callback(py::object self, py::object /*train_results*/, py::object task_settable_env,
                                  py::object /*env_ctx*/) {
  py::object skill = self.attr("skill");
  if (task_settable_env.attr("get_success_rate")() > py::int_(100)) skill.attr("move_to_next_scenario")();
  task_settable_env.attr("reset_success_rate")();
  return skill.attr("get_current_scenario")();
}

// ---- training -------------------------------------------------------------

py::object build_algorithm(py::object self, const py::dict &bundle) {
  py::object config = self.attr("config");
  py::object runtime = config.attr("runtime");
  py::object ppo_config = mod.attr("PPOConfig");
  py::dict model;
  model["custom_model"] = kModelName;
  model["_disable_preprocessor_api"] = false;
  py::object algo_config = ppo_config()
      .attr("rollouts")("num_rollout_workers"_a = runtime.attr("workers"),
                        "num_envs_per_worker"_a = runtime.attr("envs_per_worker"))
      .attr("resources")("num_gpus"_a = 0)
      .attr("environment")("env"_a = "tarvelion", "env_config"_a = bundle)
      .attr("rl_module")("_enable_rl_module_api"_a = false)
      .attr("training")("_enable_learner_api"_a = false, "model"_a = model)
      .attr("evaluation")("evaluation_num_workers"_a = 1, "evaluation_interval"_a = 5, "evaluation_duration"_a = 10,
                          "evaluation_parallel_to_training"_a = false,
                          "evaluation_config"_a = ppo_config.attr("overrides")("explore"_a = false))
      .attr("callbacks")(mod.attr("TarvelionCallbacks"));
  tvr::trainer::check_cpus_to_build(mod.get(), self, algo_config);
  return algo_config.attr("build")("use_copy"_a = true);
}

// A checkpoint that cannot be restored ends the run: its error on standard
// output, the traceback on standard error, and a failure exit status.
py::object restore_algorithm(py::object self) {
  py::object checkpoint_dir = self.attr("skill").attr("get_checkpoint_dir")();
  tvr::trainer::check_cpus_to_restore(mod.get(), self, checkpoint_dir);
  try {
    return mod.attr("Algorithm").attr("from_checkpoint")(checkpoint_dir);
  } catch (py::error_already_set &e) {
    if (!tvr::is_exception(e)) throw;
    py::module_ builtins = py::module_::import("builtins");
    // A broken __str__ must not skip the exit.
    builtins.attr("print")(tvr::str_or_placeholder(e.value()));
    py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), e.trace());
    tvr::exit_failure();
    return py::none();
  }
}

py::object train(py::object self, py::object training_iters) {
  namespace steps = tvr::trainer;
  mod.attr("ModelCatalog").attr("register_custom_model")(kModelName, mod.attr("TorchSkillModel"));
  py::object skill = self.attr("skill");
  py::object envs_cls = mod.attr("TrainingEnvs");
  py::object envs;
  if (skill.attr("get_checkpoint_dir")().is_none()) {
    py::dict inner = steps::bundle_head(self);
    py::dict bundle = steps::finish_bundle(mod.get(), inner);
    self.attr("algo") = build_algorithm(self, bundle);
    envs = envs_cls(self.attr("algo"), inner["first_scenario"]);
  } else {
    py::object algo = restore_algorithm(self);
    if (algo.is_none()) return py::none();
    self.attr("algo") = algo;
    envs = steps::restored_envs(mod.get(), algo, skill);
  }
  py::object algo = self.attr("algo");

  steps::run_iterations(mod.get(), self, algo, envs, training_iters);

  if (!tvr::truthy(skill.attr("is_done_training")())) {
    logger().attr("warning")(tvr::cat("WARNING: skill ", skill.attr("get_name")(), " has trained for ", training_iters,
                                      " but has not mastered every scenario!"));
    skill.attr("done_training") = true;
  }
  steps::save_checkpoint(mod.get(), self, algo);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(drill_loop, m) {
  m.doc() = "Skill trainer: trains one learned skill with PPO against its simulator.";
  mod.set(m);

  tvr::trainer::bind_globals(m);

  tvr::ClassBuilder cls(m, "SkillTrainer");
  cls.def("__init__", &init, py::arg("skill"), py::arg("skill_type"), py::arg("config"), py::arg("sensor"),
          py::arg("perceptors"), py::arg("skill_groups"))
      .def("curriculum_fn_callback", &curriculum_fn_callback, py::arg("train_results"), py::arg("task_settable_env"),
           py::arg("env_ctx"),
           "The scenario the environment trains next.")
      .def("train", &train, py::arg("training_iters") = 1000,
           "Trains the skill, saves the checkpoint and hands its path to the skill.");
  cls.create(py::make_tuple(m.attr("SkillTrainerBase")));
}
