/*
 * Implements the operations both training environments share, each given the EnvKind that names
 * its module, so module globals are looked up at every call. The instance's client attribute is
 * the state they share: make_client builds and initialises it, every simulator operation reaches
 * it through client_of and run, close sets it to None, and setstate rebuilds it. success_counter
 * is a plain instance attribute that count_success moves and reset_success_rate sets to zero.
 */
#include "support/env_common.h"

#include "support/guards.h"
#include "support/redact.h"
#include "support/text.h"

namespace tvr {
namespace env {

namespace {

// Fetched from the module on each call, not cached, so a rebinding of logger takes effect at once.
py::object logger(const EnvKind &kind) { return get_attr(kind.mod.get(), TVR_STR("logger")); }

void debug(const EnvKind &kind, const py::object &text) { call_method(logger(kind), TVR_STR("debug"), text); }

}  // namespace

py::object client_of(py::handle self) {
  py::object client = get_attr(self, TVR_STR("client"));
  // None is what close() leaves behind, so any simulator operation after close fails here with a
  // RuntimeError rather than an AttributeError on None.
  if (client.is_none()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the environment is closed: close() released its simulator client");
    throw py::error_already_set();
  }
  return client;
}

void enable_telemetry(const EnvKind &kind, py::handle run_id, py::handle record) {
  call_method_kw(get_attr(kind.mod.get(), TVR_STR("telemetry_historian")), TVR_STR("enable"),
                 TVR_NAMES("run_id", "moniker_mqtt", "topic", "source"), run_id,
                 get_attr(record, TVR_STR("historian_moniker")), get_attr(record, TVR_STR("historian_topic")),
                 py::str(kind.source));
}

py::object require_address(py::handle sim_mgr, py::handle sim_id) {
  py::object address = sim_mgr.attr("sim_get_address")(sim_id);
  if (!truthy(address)) raise(PyExc_Exception, cat("sim_address is required: ", address));
  return address;
}

py::object make_client(const EnvKind &kind, py::handle record, py::handle run_id, py::handle sim_id,
                       py::handle address, bool require_id) {
  debug(kind, cat("Creating a Client Interface on address ", address));
  py::object client_id = record.attr("id");
  // Only the id is checked; with require_id false a None id goes on to client_make as it is.
  if (require_id && client_id.is_none()) {
    // The record carries the simulator payload and the historian settings.
    raise(PyExc_Exception, cat("gym_settings_tarvelion.id is required: ", redacted(record)));
  }
  py::object client = get_attr(kind.mod.get(), TVR_STR("client_make"))(run_id, sim_id, client_id, address,
                                                                        record.attr("env_init"));
  // init is handed uncalled to grpc_util.run; the client is returned only after init has run to
  // completion.
  run(kind, get_attr(client, TVR_STR("init")));
  return client;
}

void count_success(py::handle self, py::handle success, py::handle done) {
  if (truthy(success)) {
    py::object counter = get_attr(self, TVR_STR("success_counter"));
    py::object next = py::reinterpret_steal<py::object>(PyNumber_Add(counter.ptr(), py::int_(1).ptr()));
    if (!next) throw py::error_already_set();
    set_attr(self, TVR_STR("success_counter"), next);
  } else if (truthy(done)) {
    py::object counter = get_attr(self, TVR_STR("success_counter"));
    py::object next = py::reinterpret_steal<py::object>(PyNumber_Subtract(counter.ptr(), py::int_(1).ptr()));
    if (!next) throw py::error_already_set();
    // Floors at zero: a counter of 0 with done true and no success gives -1, replaced by 0, while
    // a counter of 3 becomes 2. With neither success nor done the counter stays as it is.
    int positive = PyObject_RichCompareBool(next.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (!positive) next = py::int_(0);
    set_attr(self, TVR_STR("success_counter"), next);
  }
}

py::object get_task(py::handle self) { return get_attr(self, TVR_STR("current_scenario")); }

py::object set_task(const EnvKind &kind, py::handle self, py::handle scenario) {
  // Stored before the client call, so the scenario is kept even when the client is closed or
  // set_scenario fails.
  self.attr("current_scenario") = scenario;
  return run_client(kind, self, TVR_STR("set_scenario"), scenario);
}

py::object set_scenario(const EnvKind &kind, py::handle self, py::handle scenario, bool truth_test) {
  // An empty scenario such as an empty list is skipped under truth_test but sent under the None
  // test; None is skipped either way.
  if (truth_test ? !truthy(scenario) : scenario.is_none()) return py::none();
  return set_task(kind, self, scenario);
}

py::object set_render_mode(const EnvKind &kind, py::handle self, py::handle render_mode) {
  self.attr("render_mode") = render_mode;
  return run_client(kind, self, TVR_STR("set_render_mode"), render_mode);
}

py::object render(const EnvKind &kind, py::handle self) { return run_client(kind, self, TVR_STR("get_render")); }

py::object state(const EnvKind &kind, py::handle self) { return run_client(kind, self, TVR_STR("state")); }

py::object action_space_sample(const EnvKind &kind, py::handle self) {
  return run_client(kind, self, TVR_STR("action_space_sample"));
}

py::object set_reward(const EnvKind &kind, py::handle self, py::handle reward_func) {
  return run_client(kind, self, TVR_STR("set_reward_func"), reward_func);
}

py::object get_success_rate(py::handle self) { return get_attr(self, TVR_STR("success_counter")); }

void reset_success_rate(py::handle self) { self.attr("success_counter") = py::int_(0); }

void close(const EnvKind &kind, py::handle self) {
  debug(kind, py::str("Closing the Client Interface"));
  // The simulator goes back to the manager whatever became of the client.
  auto detach = [&]() {
    debug(kind, py::str("Detaching the Simulator"));
    py::object started = get_attr(get_attr(kind.mod.get(), TVR_STR("SimStatus")), TVR_STR("SIM_STARTED"));
    get_attr(self, TVR_STR("sim_mgr")).attr("set_sim_status")(get_attr(self, TVR_STR("sim_id")), started);
  };
  py::object client = get_attr(self, TVR_STR("client"));
  if (!client.is_none()) {
    // Released before closing, so a failed close is not retried by the next
    // close() (gymnasium's video recorder closes environments too).
    self.attr("client") = py::none();
    try {
      run(kind, get_attr(client, TVR_STR("close")));
    } catch (py::error_already_set &e) {
      // Only Exception subclasses detach before re-raising; KeyboardInterrupt or SystemExit leave
      // without giving the simulator back.
      if (!e.matches(PyExc_Exception)) throw;
      detach();
      throw;
    }
  }
  // Also reached when the client was already None, so every further close() detaches again.
  detach();
}

void set_action_space(py::handle self, py::handle action_space) {
  set_attr(self, TVR_STR("action_space"), action_space);
  call_method(get_attr(get_attr(self, TVR_STR("gym_settings_tarvelion")), TVR_STR("skill")), TVR_STR("set_action_space"),
              action_space);
}

py::dict getstate(const EnvKind &kind, py::handle self) {
  // A copy, so the deletions below leave the instance's own attributes untouched.
  py::dict state = py::reinterpret_steal<py::dict>(PyDict_Copy(get_attr(self, TVR_STR("__dict__")).ptr()));
  if (!state) throw py::error_already_set();
  // Live objects (the client's connection, the runners' restored policies and
  // their locks) stay behind; __setstate__ builds them anew.
  for (const char *name : {"event_loop", "client"}) {
    // A name absent from the dict makes the delete fail with KeyError, which is cleared: missing
    // entries are accepted.
    if (PyDict_DelItemString(state.ptr(), name) != 0) PyErr_Clear();
  }
  for (const char *name : kind.live_attrs) {
    if (PyDict_DelItemString(state.ptr(), name) != 0) PyErr_Clear();
  }
  return state;
}

void setstate(const EnvKind &kind, py::handle self, py::handle state) {
  py::object dict = get_attr(self, TVR_STR("__dict__"));
  if (PyDict_Update(dict.ptr(), state.ptr()) != 0) throw py::error_already_set();
  // The update must come first, because the next line reads run_id, sim_id and sim_address from
  // the restored attributes; the runner list starts empty instead of holding pickled runners.
  self.attr(kind.runners_attr) = py::list();
  self.attr("client") = self.attr("create_client")(self.attr("run_id"), self.attr("sim_id"), self.attr("sim_address"));
}

}  // namespace env
}  // namespace tvr
