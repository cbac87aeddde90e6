// What the two training environments (one skill, one selector) share.
//
// An environment module describes itself once, at import, in an EnvKind:
// the module whose globals the operations read at call time (`logger`,
// `grpc_util`, `client_make`, `SimStatus`, `telemetry_historian`, so a test or
// a host may rebind them), the name of its feeding-runner list, and the
// attributes that hold live objects (teacher processors, runners with their
// restored policies) which pickling leaves out and unpickling rebuilds. Its
// methods then call these functions with that EnvKind: the constructor uses
// enable_telemetry, require_address and make_client; reset and step reach
// the simulator through run() on client_of(self) and move the success
// counter with count_success; the thin operations (tasks, scenarios, render
// mode, frames, state, samples, reward function, success counter), close and
// the pickling pair are complete here. Every simulator operation is handed,
// uncalled, to the SDK's call runner with its arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "support/pyclass.h"
#include "support/pyutil.h"

namespace tvr {
namespace env {

namespace py = pybind11;

struct EnvKind {
  ModuleRef mod;
  const char *runners_attr = nullptr;
  // Attributes rebuilt by create_client on unpickling; "client" is always one.
  std::vector<const char *> live_attrs;
  // Source text of the telemetry enable call.
  const char *source = nullptr;
};

// grpc_util.run(op, args...): the operation runs to completion.
template <typename... Args>
py::object run(const EnvKind &kind, py::handle op, Args... args) {
  py::object runner = get_attr(kind.mod.get(), TVR_STR("grpc_util"));
  PyObject *r = PyObject_CallMethodObjArgs(runner.ptr(), TVR_STR("run").ptr(), op.ptr(), py::handle(args).ptr()...,
                                           nullptr);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The environment's live client; a clear error once close() released it.
py::object client_of(py::handle self);

// run() on the client's operation `name`.
template <typename... Args>
py::object run_client(const EnvKind &kind, py::handle self, py::handle name, Args... args) {
  return run(kind, get_attr(client_of(self), name), args...);
}

// Construction.
void enable_telemetry(const EnvKind &kind, py::handle run_id, py::handle record);
// sim_mgr.sim_get_address(sim_id); a falsy answer raises
// Exception("sim_address is required: {address}").
py::object require_address(py::handle sim_mgr, py::handle sim_id);
// Logs, checks the record's id (when require_id), makes the client for the
// address and initialises it. A missing id shows the record redacted.
py::object make_client(const EnvKind &kind, py::handle record, py::handle run_id, py::handle sim_id,
                       py::handle address, bool require_id);

// The success counter: +1 on success, else -1 (floored at 0) on termination.
void count_success(py::handle self, py::handle success, py::handle done);

// Thin operations.
py::object get_task(py::handle self);
py::object set_task(const EnvKind &kind, py::handle self, py::handle scenario);
// Sends nothing for a false scenario (truth_test) or for None (otherwise).
py::object set_scenario(const EnvKind &kind, py::handle self, py::handle scenario, bool truth_test);
py::object set_render_mode(const EnvKind &kind, py::handle self, py::handle render_mode);
py::object render(const EnvKind &kind, py::handle self);
py::object state(const EnvKind &kind, py::handle self);
py::object action_space_sample(const EnvKind &kind, py::handle self);
py::object set_reward(const EnvKind &kind, py::handle self, py::handle reward_func);
py::object get_success_rate(py::handle self);
void reset_success_rate(py::handle self);

// Closes the client once and gives the simulator back to the manager, also
// when closing the client failed; a second call only repeats the latter.
void close(const EnvKind &kind, py::handle self);

// self.action_space = action_space, and the skill of the settings record is
// given it too.
void set_action_space(py::handle self, py::handle action_space);

// The instance's attributes without the client and the live objects.
py::dict getstate(const EnvKind &kind, py::handle self);
// Restores the attributes, empties the feeding runners and rebuilds the
// client and live objects through self.create_client(run_id, sim_id, sim_address).
void setstate(const EnvKind &kind, py::handle self, py::handle state);

// Define on an environment class the methods that are the same in both
// environments and only forward to the functions above with its kind, in
// three runs, so each class keeps its own operations in their places between
// them: the scenario and task operations (with state and close), then render
// mode, frames and the success counter, then the action space and pickling.
// `ScenarioTruthTest` as in set_scenario.
template <const EnvKind &K, bool ScenarioTruthTest>
void def_task_methods(ClassBuilder &cls) {
  cls.def("state", [](py::object self) { return state(K, self); })
      .def("close", [](py::object self) { close(K, self); })
      .def("set_scenario",
           [](py::object self, py::object scenario) { return set_scenario(K, self, scenario, ScenarioTruthTest); },
           py::arg("scenario"))
      .def("get_scenario", [](py::object self) { return get_task(self); })
      .def("set_task", [](py::object self, py::object scenario) { return set_task(K, self, scenario); },
           py::arg("scenario"))
      .def("get_task", [](py::object self) { return get_task(self); });
}

template <const EnvKind &K>
void def_render_and_success_methods(ClassBuilder &cls) {
  cls.def("set_render_mode", [](py::object self, py::object mode) { return set_render_mode(K, self, mode); },
          py::arg("render_mode"))
      .def("render", [](py::object self) { return render(K, self); })
      .def("get_success_rate", [](py::object self) { return get_success_rate(self); })
      .def("reset_success_rate", [](py::object self) { reset_success_rate(self); });
}

template <const EnvKind &K>
void def_space_and_pickling_methods(ClassBuilder &cls) {
  cls.def("set_action_space", [](py::object self, py::object space) { set_action_space(self, space); },
          py::arg("action_space"))
      .def("__getstate__", [](py::object self) { return getstate(K, self); })
      .def("__setstate__", [](py::object self, py::object state) { setstate(K, self, state); }, py::arg("state"));
}

}  // namespace env
}  // namespace tvr
