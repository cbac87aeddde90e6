// Whether Ray has the CPUs an algorithm is about to reserve, asked right
// before it is built or restored.
//
// Building an algorithm whose workers cannot be placed waits without end,
// and Ray's own word about it goes through the workers' log stream, which a
// host may hide. One warning names the numbers and the usual causes; the
// build still waits, since an autoscaler may yet add a node.
#pragma once

#include <pybind11/pybind11.h>

#include "support/guards.h"
#include "support/pyutil.h"
#include "support/text.h"

namespace tvr {

namespace py = pybind11;

namespace detail {

// The CPUs that an algorithm built from `config` (an RLlib AlgorithmConfig)
// reserves until it is stopped: one bundle per remote rollout worker and per
// remote evaluation worker, as RLlib requests them. The local worker runs in
// the host's own process and reserves nothing.
inline py::object cpus_asked(py::handle config) {
  py::object per_worker = config.attr("num_cpus_per_worker");
  py::object per_evaluation_worker = per_worker;
  // The evaluation workers take the evaluation overrides: a mapping, or a
  // configuration of their own.
  py::object overrides = config.attr("evaluation_config");
  if (py::hasattr(overrides, "num_cpus_per_worker")) {
    per_evaluation_worker = overrides.attr("num_cpus_per_worker");
  } else if (!overrides.is_none()) {
    per_evaluation_worker = overrides.attr("get")("num_cpus_per_worker", per_worker);
  }
  py::object rollout_workers = config.attr("num_rollout_workers");
  py::object evaluation_workers = config.attr("evaluation_num_workers");
  return rollout_workers * per_worker + evaluation_workers * per_evaluation_worker;
}

// A CPU count as it is read: 2, not 2.0; a fraction stays one.
inline py::object plain_count(py::object value) {
  if (py::isinstance<py::float_>(value) && truthy(value.attr("is_integer")())) return py::int_(value);
  return value;
}

inline py::object free_cpus(py::handle ray) {
  return ray.attr("available_resources")().attr("get")("CPU", py::int_(0));
}

// The configuration stored in an algorithm checkpoint, the one that
// Algorithm.from_checkpoint builds from; None when it cannot be read here
// (the restore then reports what is wrong with the checkpoint).
inline py::object stored_config(py::handle checkpoint_dir) {
  try {
    py::object info =
        py::module_::import("ray.rllib.utils.checkpoints").attr("get_checkpoint_info")(checkpoint_dir);
    py::object type = info[py::str("type")], format = info[py::str("format")];
    if (!type.equal(py::str("Algorithm")) || !format.equal(py::str("cloudpickle"))) return py::none();
    py::object data = py::module_::import("pathlib").attr("Path")(info[py::str("state_file")]).attr("read_bytes")();
    py::object config = py::module_::import("ray.cloudpickle").attr("loads")(data)[py::str("config")];
    if (!py::hasattr(config, "num_rollout_workers")) return py::none();
    return config;
  } catch (py::error_already_set &e) {
    if (!is_exception(e)) throw;
    return py::none();
  }
}

// Warns once when Ray has fewer free CPUs than `config` asks for. CPUs of
// an algorithm stopped a moment ago show as free a little later: a short
// look again comes first, so a host that stopped its last algorithm right
// before gets no warning.
inline void check_cpus(py::handle logger, py::handle ray, py::handle config, const char *opening, py::handle skill) {
  py::object asked, free;
  py::module_ time = py::module_::import("time");
  try {
    asked = cpus_asked(config);
    free = free_cpus(ray);
    if (free >= asked) return;
    const py::object deadline = time.attr("monotonic")() + py::float_(2.0);
    while (time.attr("monotonic")() < deadline) {
      time.attr("sleep")(0.1);
      free = free_cpus(ray);
      if (free >= asked) return;
    }
  } catch (py::error_already_set &e) {
    // Not an RLlib configuration, or no answer from Ray: the build itself
    // reports what is wrong. An interrupt travels on.
    if (!is_exception(e)) throw;
    return;
  }
  logger.attr("warning")(cat(opening, skill.attr("get_name")(), "': its algorithm needs ", plain_count(asked),
                             " CPUs (one per rollout worker and one for the evaluation worker) and Ray has ",
                             plain_count(free),
                             " free, so building it waits until they are. Usual causes: an algorithm still "
                             "running (stop each one the host is done with: trainer.algo.stop()), or a cluster "
                             "with fewer free CPUs than rollout workers + 1 (a lost node)"));
}

}  // namespace detail

// Before `config.build()`: warns through `logger` (the calling module's)
// when Ray cannot give the algorithm of `skill` its CPUs now. The line opens
// with `opening`, the skill's name and "'", e.g. "Skill 'balance'". Without
// a Ray, RLlib starts one of the machine's size: nothing to compare.
inline void warn_if_cpus_short(py::handle logger, py::handle config, const char *opening, py::handle skill) {
  py::module_ ray = py::module_::import("ray");
  if (!truthy(ray.attr("is_initialized")())) return;
  detail::check_cpus(logger, ray, config, opening, skill);
}

// Before `Algorithm.from_checkpoint(checkpoint_dir)`: the same, for the
// configuration stored in the checkpoint.
inline void warn_if_cpus_short_to_restore(py::handle logger, py::handle checkpoint_dir, const char *opening,
                                          py::handle skill) {
  py::module_ ray = py::module_::import("ray");
  if (!truthy(ray.attr("is_initialized")())) return;
  py::object config = detail::stored_config(checkpoint_dir);
  if (!config.is_none()) detail::check_cpus(logger, ray, config, opening, skill);
}

}  // namespace tvr
