// tarvelion_ray.trainer.drill_common: SkillTrainerBase, what the skill and
// selector trainers share: the six constructor values, the reward statistics
// of one RLlib training result with their log line, and the curriculum run in
// the host after each training iteration.
//
// The curriculum runs in the host, not as RLlib's env-task function: RLlib
// pickles that function into every remote call, so its moves would land on
// throw-away copies of the trainer and its skill and never reach the host's
// skill, the evaluation workers or the next iteration.
#include <pybind11/pybind11.h>

#include <limits>

#include "support/guards.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/text.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

tvr::ModuleRef mod;

py::object logger() { return mod.attr("logger"); }

// ---- SkillTrainerBase -----------------------------------------------------

void init(py::object self, py::object skill, py::object skill_type, py::object config, py::object sensors,
          py::object perceptors, py::object skill_groups) {
  self.attr("skill") = skill;
  self.attr("skill_type") = skill_type;
  self.attr("config") = config;
  self.attr("sensors") = sensors;
  self.attr("perceptors") = perceptors;
  self.attr("skill_groups") = skill_groups;
}

// An iteration in which no episode has finished yet (long episodes, or right
// after a restore) has an empty reward list: its statistics are NaN with a
// count of 0, so training goes on instead of failing on the mean.
py::tuple get_reward(py::object /*self*/, py::object train_results) {
  py::object rewards = train_results[py::str("hist_stats")][py::str("episode_reward")];
  const py::ssize_t count = py::len(rewards);
  py::object mean, lowest, highest;
  if (count == 0) {
    mean = lowest = highest = py::float_(std::numeric_limits<double>::quiet_NaN());
  } else {
    py::module_ builtins = py::module_::import("builtins");
    mean = mod.attr("mean")(rewards);
    lowest = builtins.attr("min")(rewards);
    highest = builtins.attr("max")(rewards);
  }
  py::object episode_len_mean = train_results[py::str("sampler_results")][py::str("episode_len_mean")];
  return py::make_tuple(mean, lowest, highest, py::int_(count), episode_len_mean);
}

py::object print_reward(py::object self, py::object train_results, py::object prefix) {
  // Unpacked as `mean, lowest, highest, count, length = ...` would be, so a
  // redefined _get_reward of another length gets Python's own error.
  auto [mean, lowest, highest, count, length] = tvr::unpack<5>(self.attr("_get_reward")(train_results));
  logger().attr("info")(tvr::cat(prefix, ": {\"mean\": ", mean, ", \"max\": ", highest, ", \"min\": ", lowest,
                                 ", \"count\": ", count, ", episode_length_mean: ", length, "}"));
  return py::none();
}

// ---- the curriculum in the host -------------------------------------------

py::object method_caller(const char *name) { return mod.attr("methodcaller")(name); }

// Every environment of a worker set, as a flat list of results of `func`
// (a picklable callable, since it travels to the remote workers).
py::list each_env(py::handle workers, py::handle func) {
  py::list flat;
  if (workers.is_none()) return flat;
  for (py::handle per_worker : workers.attr("foreach_env")(func)) {
    for (py::handle value : per_worker) flat.append(value);
  }
  return flat;
}

// TrainingEnvs: all environments of one algorithm, seen by the curriculum
// rule as one task-settable environment. Its success counter is the highest
// of the training environments' counters (a move happens once per iteration
// however many environments mastered the scenario, so no scenario is skipped
// unmastered); resetting it zeroes every counter; setting its task sets the
// scenario on every training and evaluation environment.
void envs_init(py::object self, py::object algo, py::object task) {
  self.attr("algo") = algo;
  self.attr("task") = task;
}

py::object envs_get_success_rate(py::object self) {
  py::list rates = each_env(self.attr("algo").attr("workers"), method_caller("get_success_rate"));
  py::object best = py::int_(0);
  for (py::handle rate : rates) {
    if (py::reinterpret_borrow<py::object>(rate) > best) best = py::reinterpret_borrow<py::object>(rate);
  }
  return best;
}

py::object envs_reset_success_rate(py::object self) {
  each_env(self.attr("algo").attr("workers"), method_caller("reset_success_rate"));
  return py::none();
}

py::object envs_get_task(py::object self) { return self.attr("task"); }

py::object envs_set_task(py::object self, py::object task) {
  py::object algo = self.attr("algo");
  py::object setter = mod.attr("methodcaller")("set_task", task);
  each_env(algo.attr("workers"), setter);
  each_env(py::getattr(algo, "evaluation_workers", py::none()), setter);
  self.attr("task") = task;
  return py::none();
}

// One curriculum step after an iteration, as RLlib would run its env-task
// function: ask the trainer's rule for the scenario and move every
// environment to it when it differs from theirs.
py::object run_curriculum(py::object self, py::object envs, py::object train_results) {
  py::object scenario = self.attr("curriculum_fn_callback")(train_results, envs, py::none());
  if (envs.attr("get_task")().not_equal(scenario)) envs.attr("set_task")(scenario);
  return py::none();
}

}  // namespace

PYBIND11_MODULE(drill_common, m) {
  m.doc() = "Trainer base: the trainers' shared values, reward statistics and host-side curriculum.";
  mod.set(m);

  m.attr("mean") = py::module_::import("statistics").attr("mean");
  m.attr("methodcaller") = py::module_::import("operator").attr("methodcaller");
  m.attr("Tuple") = py::module_::import("typing").attr("Tuple");
  m.attr("ESkillType") = py::module_::import("tarvelion_core.agent.skill.e_skill_type").attr("ESkillType");
  m.attr("RuntimeConfig") = py::module_::import("tarvelion_core.config.runtime_config").attr("RuntimeConfig");
  tvr::bind_logger(m);

  tvr::ClassBuilder base(m, "SkillTrainerBase");
  base.def("__init__", &init, py::arg("skill"), py::arg("skill_type"), py::arg("config"), py::arg("sensors"),
           py::arg("perceptors"), py::arg("skill_groups"))
      .def("_get_reward", &get_reward, py::arg("train_results"),
           "(mean, min, max, count, episode length mean) of the episode rewards; NaN and 0 for no episodes.")
      .def("_print_reward", &print_reward, py::arg("train_results"), py::arg("prefix") = py::str(""),
           "Logs the reward statistics in one info line.")
      .def("_run_curriculum", &run_curriculum, py::arg("envs"), py::arg("train_results"),
           "Applies the curriculum rule to the algorithm's environments after one training iteration.");
  base.create();

  tvr::ClassBuilder envs(m, "TrainingEnvs");
  envs.attr("__doc__", py::str("All environments of one algorithm, as the curriculum rule sees them."));
  envs.def("__init__", &envs_init, py::arg("algo"), py::arg("task"))
      .def("get_success_rate", &envs_get_success_rate)
      .def("reset_success_rate", &envs_reset_success_rate)
      .def("get_task", &envs_get_task)
      .def("set_task", &envs_set_task, py::arg("task"));
  envs.create();
}
