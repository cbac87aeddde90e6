// tarvelion_ray.env.gym_registry: EnvMgr, the environment registry, and
// record_env_episode_trigger.
//
// The registry makes the two environment ids known to Ray and creates every
// environment instance with a simulator of its own from the simulator
// manager. In the host process it also owns SIGINT, SIGTERM and the unhandled
// exception hook, so that an interrupted, stopped or crashed run still gives
// its simulators back.
#include <pybind11/pybind11.h>

#include "support/guards.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/redact.h"
#include "support/text.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

tvr::ModuleRef mod;

// The shell's convention for a run ended by a signal (128 + its number).
constexpr int kInterruptedStatus = 130;
constexpr int kTerminatedStatus = 143;
constexpr int kFailedStatus = 1;

py::object logger() { return mod.attr("logger"); }

py::object bundle_entry(py::handle gym_settings) {
  return gym_settings.attr("get")("tarvelion", py::dict());
}

py::object validated_record(py::handle gym_settings) {
  return mod.attr("ClientConfig").attr("model_validate")(bundle_entry(gym_settings));
}

// ---- construction -------------------------------------------------------

// Whether `mgr` offers a callable create(). The Actor proxy answers through
// its actor's handle, so a proxy of the wrong class is refused as well.
bool offers_create(py::handle mgr) {
  PyObject *create = PyObject_GetAttrString(mgr.ptr(), "create");
  if (create == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  const bool callable = PyCallable_Check(create) != 0;
  Py_DECREF(create);
  return callable;
}

void init(py::object self, py::object run_id, py::object actor_sim_mgr) {
  // A wrong manager would otherwise surface only inside a rollout worker, as
  // a missing attribute of something else; refused before the host's
  // handlers are taken over.
  if (!offers_create(actor_sim_mgr)) {
    tvr::raise(PyExc_TypeError, tvr::cat("actor_sim_mgr must be the simulator manager, usually its Actor proxy "
                                         "(Actor(SimManager, name)); got a '",
                                         py::type::of(actor_sim_mgr).attr("__name__"),
                                         "' object without a callable create()"));
  }
  py::object signal = mod.attr("signal");
  signal.attr("signal")(signal.attr("SIGINT"), self.attr("_handle_signal_interrupt"));
  // Process managers (docker stop, Kubernetes, systemd) end a program with
  // SIGTERM; Ray's own handler, or its native one that aborts once torch is
  // loaded, would leave the simulators running.
  signal.attr("signal")(signal.attr("SIGTERM"), self.attr("_handle_signal_terminate"));
  mod.attr("sys").attr("excepthook") = self.attr("_handle_excepthook");
  self.attr("run_id") = run_id;
  self.attr("sim_mgr_actor") = actor_sim_mgr;
  py::object register_env = mod.attr("register_env");
  register_env("tarvelion_selector_env", self.attr("create_selector_env"));
  logger().attr("debug")("Registered the Ray Environment 'tarvelion_selector_env'");
  register_env("tarvelion", self.attr("create_env"));
  logger().attr("debug")("Registered the Ray Environment 'tarvelion'");
}

// ---- creators -----------------------------------------------------------

// Every environment of a run may record into the same folder (a rollout and
// an evaluation worker both number from 1), so each recorder's file names
// carry the worker and vector index RLlib gives and the simulator id, which
// is unique per environment.
py::str video_name_prefix(py::handle self, py::handle gym_settings) {
  py::object worker = py::getattr(gym_settings, "worker_index", py::none());
  py::object vector = py::getattr(gym_settings, "vector_index", py::none());
  py::object sim_id = self.attr("sim_id");
  if (worker.is_none() || vector.is_none()) return py::str(tvr::cat("rl-video-sim-", sim_id));
  return py::str(tvr::cat("rl-video-worker-", worker, "-env-", vector, "-sim-", sim_id));
}

py::object create_with(py::object self, py::object gym_settings, const char *env_class_name) {
  py::object env_client_config = validated_record(gym_settings);
  const bool render = tvr::truthy(env_client_config.attr("is_render_enabled"));
  py::object env = self.attr("_create_env")(gym_settings, py::none(), mod.attr(env_class_name));
  if (!render) return env;
  env.attr("render_mode") = "rgb_array";
  return mod.attr("_EpisodeRecorder")(env, env_client_config.attr("record_env"),
                                      "episode_trigger"_a = mod.attr("record_env_episode_trigger"),
                                      "name_prefix"_a = video_name_prefix(self, gym_settings));
}

py::object create_env(py::object self, py::object gym_settings) {
  return create_with(std::move(self), std::move(gym_settings), "EnvTarvelion");
}

py::object create_selector_env(py::object self, py::object gym_settings) {
  return create_with(std::move(self), std::move(gym_settings), "EnvTarvelionSelector");
}

py::object create_env_impl(py::object self, py::object gym_settings, py::object make_env_wrapper_func,
                           py::object env_class) {
  // The bundle carries env_init and the historian settings: never log them.
  logger().attr("debug")(tvr::cat("Creating env with: ", tvr::redacted(gym_settings)));
  py::object sim_mgr = self.attr("sim_mgr_actor");
  self.attr("sim_id") = sim_mgr.attr("create")();
  if (self.attr("sim_id").is_none()) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
  py::object env_client_config = validated_record(gym_settings);
  py::object env = env_class(self.attr("run_id"), sim_mgr, self.attr("sim_id"), env_client_config);
  if (!make_env_wrapper_func.is_none()) env = make_env_wrapper_func(env);
  sim_mgr.attr("sim_set_status")(self.attr("sim_id"), mod.attr("SimStatus").attr("SIM_CLIENT_CONNECTED"));
  env_client_config = validated_record(gym_settings);
  if (tvr::truthy(env_client_config.attr("is_render_enabled"))) {
    env.attr("set_render_mode")(env_client_config.attr("render"));
  } else {
    env.attr("set_render_mode")("");
  }
  py::object first_scenario = env_client_config.attr("first_scenario");
  if (!first_scenario.is_none()) env.attr("set_scenario")(first_scenario);
  return env;
}

// ---- host process ends ----------------------------------------------------

// The host's end runs once. A second Ctrl-C arrives while the first one's
// stop_all waits or while Ray shuts down at exit; an exception may follow a
// failed stop. None of them stops again or ends the process a second time:
// the first end is already under way.
bool end_begun(py::handle self) { return tvr::truthy(py::getattr(self, "_ending", py::bool_(false))); }

// Once the main thread has finished, the interpreter runs its exit callbacks,
// Ray's shutdown among them. An exception raised into one of them is only
// printed, aborts that callback, and a Ray shutdown cut short aborts the
// process (SIGABRT) when the interpreter finally exits.
bool interpreter_exiting() { return !tvr::truthy(mod.attr("threading").attr("main_thread")().attr("is_alive")()); }

// The cause of a failed stop on one line: what the manager's own method
// raised rather than Ray's wrapper with its remote traceback, and Ray's
// multi-line texts (an actor's death) joined; an error without a text by its
// class's name.
py::str one_line_cause(py::handle error) {
  py::object cause = py::reinterpret_borrow<py::object>(error);
  py::object task_error = py::module_::import("ray.exceptions").attr("RayTaskError");
  if (py::isinstance(cause, task_error)) {
    py::object inner = py::getattr(cause, "cause", py::none());
    if (!inner.is_none()) cause = inner;
  }
  py::str text = py::str(" ").attr("join")(tvr::str_or_placeholder(cause).attr("split")());
  if (py::len(text) == 0) return py::str(py::type::of(cause).attr("__name__"));
  return text;
}

void handle_stop(py::object self, py::object exit_status) {
  if (end_begun(self)) return;
  self.attr("_ending") = true;
  const bool exiting = interpreter_exiting();
  // A stop that fails still ends the process with the status it was meant
  // to have; raised out of the exception hook, the error would only be
  // printed as an error in the hook, over the original exception.
  try {
    self.attr("sim_mgr_actor").attr("stop_all")();
  } catch (py::error_already_set &e) {
    if (!tvr::is_exception(e)) throw;
    logger().attr("error")(tvr::cat("Stopping the simulators failed: ", one_line_cause(e.value()),
                                    "; stop this run's simulators through the simulator manager"));
  }
  // At exit the process already ends with the status it had.
  if (!exiting) mod.attr("sys").attr("exit")(exit_status);
}

void handle_excepthook(py::object self, py::object exctype, py::object value, py::object /*traceback*/) {
  // The line must not keep the simulators running: a value whose str()
  // fails shows its type's name, and a line that cannot be printed (closed
  // standard output) is dropped.
  try {
    py::module_::import("builtins")
        .attr("print")(tvr::cat("Unhandled exception of type ", exctype.attr("__name__"), ": ",
                                tvr::str_or_placeholder(value)));
  } catch (py::error_already_set &e) {
    if (!tvr::is_exception(e)) throw;
  }
  self.attr("_handle_stop")(kFailedStatus);
}

void handle_signal_interrupt(py::object self, py::object /*signal*/, py::object /*frame*/) {
  if (end_begun(self)) return;
  logger().attr("info")("Interrupt caught, cleaning up...");
  self.attr("_handle_stop")(kInterruptedStatus);
}

void handle_signal_terminate(py::object self, py::object /*signal*/, py::object /*frame*/) {
  if (end_begun(self)) return;
  logger().attr("info")("SIGTERM caught, cleaning up...");
  self.attr("_handle_stop")(kTerminatedStatus);
}

// ---- recording ------------------------------------------------------------

bool record_env_episode_trigger(py::object /*episode_id*/) { return true; }

// gymnasium's video recorder closes the environment it films whenever it
// finishes a video; RLlib keeps stepping that environment, so finishing a
// video must leave it open. Closing the wrapper itself still closes it once
// (gymnasium's Wrapper.close).
void recorder_close_video_recorder(py::object self) {
  py::object base = tvr::super_attr(mod.attr("_EpisodeRecorder"), self, "close_video_recorder");
  py::object recorder = self.attr("video_recorder");
  if (recorder.is_none() || !tvr::truthy(self.attr("recording"))) {
    base();
    return;
  }
  py::object filmed = recorder.attr("env");
  py::object keep_open = py::module_::import("types").attr("SimpleNamespace")(
      "close"_a = py::cpp_function([]() {}, py::name("close")));
  recorder.attr("env") = keep_open;
  try {
    base();
  } catch (py::error_already_set &) {
    recorder.attr("env") = filmed;
    throw;
  }
  recorder.attr("env") = filmed;
}

}  // namespace

PYBIND11_MODULE(gym_registry, m) {
  m.doc() = "Environment registry: environment ids, creation with a simulator each, recording, interrupts.";
  mod.set(m);

  m.attr("signal") = py::module_::import("signal");
  m.attr("sys") = py::module_::import("sys");
  m.attr("threading") = py::module_::import("threading");
  m.attr("RecordVideo") = py::module_::import("gymnasium.wrappers").attr("RecordVideo");
  m.attr("register_env") = py::module_::import("ray.tune.registry").attr("register_env");
  tvr::bind_logger(m);
  m.attr("ClientConfig") = py::module_::import("tarvelion_core.grpc.client.client_config").attr("ClientConfig");
  m.attr("SimStatus") = py::module_::import("tarvelion_core.sim.sim_status_enum").attr("SimStatus");
  m.attr("EnvTarvelion") = py::module_::import("tarvelion_ray.env.drill_gym").attr("EnvTarvelion");
  m.attr("EnvTarvelionSelector") = py::module_::import("tarvelion_ray.env.chooser_gym").attr("EnvTarvelionSelector");
  m.attr("EnvContext") = py::module_::import("ray.rllib.env.env_context").attr("EnvContext");

  py::options options;
  options.disable_function_signatures();

  m.def("record_env_episode_trigger", &record_env_episode_trigger, py::arg("episode_id"),
        "record_env_episode_trigger(episode_id)\n--\n\nRecords every episode.");

  tvr::ClassBuilder recorder(m, "_EpisodeRecorder");
  recorder.attr("__doc__", py::str("gymnasium's RecordVideo that keeps the environment open between videos."))
      .def("close_video_recorder", &recorder_close_video_recorder);
  recorder.create(py::make_tuple(m.attr("RecordVideo")));

  tvr::ClassBuilder cls(m, "EnvMgr");
  cls.attr("__doc__", py::str("Environment registry of one host.\n\n"
                              "EnvMgr(run_id, actor_sim_mgr) takes over SIGINT, SIGTERM and sys.excepthook and\n"
                              "registers the environment ids 'tarvelion_selector_env' and 'tarvelion' with Ray;\n"
                              "each creation gets a simulator of its own from the simulator manager."));
  cls.def("__init__", &init, py::arg("run_id"), py::arg("actor_sim_mgr"))
      .def("create_env", &create_env, py::arg("gym_settings"),
           "Creates a skill environment ('tarvelion').")
      .def("create_selector_env", &create_selector_env, py::arg("gym_settings"),
           "Creates a selector environment ('tarvelion_selector_env').")
      .def("_create_env", &create_env_impl, py::arg("gym_settings"), py::arg("make_env_wrapper_func"),
           py::arg("env_class"))
      .def("_handle_stop", &handle_stop, py::arg("exit_status") = 0,
           "Stops every simulator, then ends the process; once per registry.")
      .def("_handle_excepthook", &handle_excepthook, py::arg("exctype"), py::arg("value"), py::arg("traceback"))
      .def("_handle_signal_interrupt", &handle_signal_interrupt, py::arg("signal"), py::arg("frame"))
      .def("_handle_signal_terminate", &handle_signal_terminate, py::arg("signal"), py::arg("frame"));
  cls.create();
}
