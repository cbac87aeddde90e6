// tarvelion_ray.env.chooser_gym: EnvTarvelionSelector, the RLlib environment
// in which a selector skill learns which of its children acts.
//
// The action is a child index; the chosen child's runner turns the previous
// simulator observation into one simulator action. The returned observation
// carries the teacher's filtered values, the feeding skills' actions and the
// action mask: the teacher's mask times the fixed-order/repeat rule.
//
// The simulator client, the teacher processor and every runner (with the
// restored policies below it) are live objects: they stay out of the pickled
// state and are rebuilt on unpickling.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "support/arrays.h"
#include "support/env_common.h"
#include "support/feeding_runners.h"
#include "support/guards.h"
#include "support/pyclass.h"
#include "support/policy_input.h"
#include "support/pyutil.h"
#include "support/redact.h"
#include "support/telemetry.h"
#include "support/text.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Module globals are read at call time through kind.mod (tests rebind them).
tvr::env::EnvKind kind;
// mod is a reference into kind, so it reaches whatever module kind.mod is set to at module init,
// and each attribute is looked up on every call rather than cached.
tvr::ModuleRef &mod = kind.mod;

// Every telemetry record this environment sends to the historian, from reset and from step, is
// filed under this one category.
#define CATEGORY TVR_STR("selector-skill-env")

py::object logger() { return mod.attr("logger"); }
py::object historian() { return tvr::get_attr(mod.get(), TVR_STR("telemetry_historian")); }
py::object cls_self() { return mod.attr("EnvTarvelionSelector"); }

template <typename... Args>
py::object run_client(py::handle self, py::handle op_name, Args... args) {
  // Each client operation goes through the shared environment helper with this module's kind, so
  // reset and step reach the simulator the same way.
  return tvr::env::run_client(kind, self, op_name, args...);
}

// ---- construction ----------------------------------------------------------

void init(py::object self, py::object run_id, py::object sim_mgr, py::object sim_id, py::object gym_settings_tarvelion) {
  // The base class initialiser runs first, and only then are this environment's attributes set on
  // the instance.
  tvr::super_attr(cls_self(), self, "__init__")();
  self.attr("sim_mgr") = sim_mgr;
  self.attr("sim_id") = sim_id;
  self.attr("run_id") = run_id;
  self.attr("render_mode") = py::none();
  self.attr("stop") = py::bool_(false);
  self.attr("base_coach_lens") = py::none();
  self.attr("current_scenario") = py::none();
  self.attr("success_counter") = py::int_(0);
  // step reads prev_sim_obs and prev_teacher_obs, and only reset sets them at first, so reset must
  // run before the first step.
  self.attr("prev_sim_obs") = py::none();
  self.attr("episode_number") = py::int_(0);

  tvr::env::enable_telemetry(kind, run_id, gym_settings_tarvelion);

  self.attr("gym_settings_tarvelion") = gym_settings_tarvelion;
  py::object child_map = gym_settings_tarvelion.attr("child_agent_id_skill_map");
  if (child_map.is_none()) {
    tvr::raise(PyExc_Exception, py::str("Internal: child_agent_id_skill_map missing in gym_settings_tarvelion!"));
  }
  // Listing the mapping gives its keys in iteration order; selector action i always stands for
  // child_ids[i], so this order fixes the meaning of each action.
  self.attr("child_ids") = py::list(child_map);
  // This is an empty placeholder; create_client replaces it with the mapping of live runners.
  self.attr("child_processors") = py::dict();

  self.attr("sim_address") = tvr::env::require_address(sim_mgr, sim_id);

  logger().attr("debug")(tvr::cat("Creating a Simulator Ray Environment (image: ", tvr::redacted(gym_settings_tarvelion), ")"));
  if (!tvr::truthy(gym_settings_tarvelion))
    tvr::raise(PyExc_Exception,
               tvr::cat("gym_settings_tarvelion is required: ", tvr::redacted(gym_settings_tarvelion)));

  self.attr("skill") = gym_settings_tarvelion.attr("skill");
  self.attr("base_teacher_cls") = gym_settings_tarvelion.attr("teacher_cls");
  self.attr("sensors") = gym_settings_tarvelion.attr("sensors");
  self.attr("perceptors") = gym_settings_tarvelion.attr("perceptors");
  // This list must exist before create_client runs, because create_client fills this same list
  // object with the feeding runners.
  self.attr("skill_group_skill_processors") = py::list();

  // Called through the instance so an override is used. It needs child_ids and
  // skill_group_skill_processors already set, and it sets the spaces, the runners, spec and
  // max_steps.
  self.attr("client") = self.attr("create_client")(self.attr("run_id"), self.attr("sim_id"), self.attr("sim_address"));

  py::object first_scenario = gym_settings_tarvelion.attr("first_scenario");
  // A scenario is set here only when first_scenario is truthy; otherwise the environment starts
  // without one.
  if (tvr::truthy(first_scenario)) self.attr("set_scenario")(first_scenario);
}

py::object create_client(py::object self, py::object run_id, py::object sim_id, py::object address) {
  py::object settings = self.attr("gym_settings_tarvelion");
  // The selector's client id is passed on as it is, None included.
  py::object client = tvr::env::make_client(kind, settings, run_id, sim_id, address, false);
  self.attr("sim_observation_space") = client.attr("observation_space");

  py::object skill = settings.attr("skill");
  py::list child_ids = self.attr("child_ids");
  // The selector's action space is sized by the number of children, so with 3 children the skill
  // chooses among 0, 1 and 2.
  skill.attr("set_action_space")(py::int_(child_ids.size()));

  py::object sensors = settings.attr("sensors");
  py::object perceptors = settings.attr("perceptors");
  py::object skill_groups = settings.attr("skill_groups");
  py::object base_runner = mod.attr("BaseSkillProcessor");
  py::object selector_runner = mod.attr("SelectorProcessor");
  py::list feeding = self.attr("skill_group_skill_processors");
  // The runners are appended to `feeding`, which is the list stored on self. The first callback
  // gives the skill it is handed the simulator's action space and wraps it in a base runner; the
  // second supplies the selector runner class.
  tvr::build_feeding_runners(
      skill.attr("get_name")(), skill_groups, sensors, perceptors, base_runner,
      [&](py::handle first) {
        tvr::call_method(first, TVR_STR("set_action_space"), client.attr("action_space"));
        return base_runner(first, sensors, perceptors, skill_groups);
      },
      [&] { return selector_runner; }, feeding);

  // This must come after the feeding runners are built and after sim_observation_space is set,
  // because observation_space_info reads both.
  self.attr("observation_space") = self.attr("observation_space_info")();
  py::object sim_action_space = client.attr("action_space");
  self.attr("sim_action_space") = sim_action_space;
  // action_space_info counts the same child mapping that child_ids was built from, so both sizes
  // agree.
  self.attr("action_space") = self.attr("action_space_info")();

  // This holds one int8 one per child, so with 3 children it is [1, 1, 1] and every child is
  // allowed.
  self.attr("no_mask") = tvr::int8_filled(static_cast<py::ssize_t>(child_ids.size()), 1);
  self.attr("spec") = client.attr("spec");
  self.attr("max_steps") = settings.attr("max_steps");

  // A new mapping: unpickling restores the state without the runners.
  py::dict child_processors;
  self.attr("child_processors") = child_processors;
  py::object child_map = settings.attr("child_agent_id_skill_map");
  // Selector children have their own children set to the simulator's action space and are wrapped
  // in a selector runner. Every other child gets the simulator's action space and a base runner,
  // keyed by the same child id as in child_ids.
  for (py::handle pair : tvr::call_method(child_map, TVR_STR("items"))) {
    // Unpacked as `for child_id, child in ...items()` would: a mapping of
    // another kind may give its pairs as any two-item iterable.
    auto [child_id, child] = tvr::unpack<2>(pair);
    if (tvr::truthy(child.attr("is_selector_skill")())) {
      for (py::handle grandchild : child.attr("get_children_skills")()) {
        grandchild.attr("set_action_space")(sim_action_space);
      }
      child_processors[child_id] =
          selector_runner(child, child.attr("get_children_skills")(), sensors, perceptors, skill_groups);
    } else {
      child.attr("set_action_space")(sim_action_space);
      child_processors[child_id] = base_runner(child, sensors, perceptors, skill_groups);
    }
  }
  return client;
}

py::object observation_space_info(py::object self) {
  py::object settings = self.attr("gym_settings_tarvelion");
  // Building a new TeacherProcessor here and storing it as base_coach_lens is a side effect that
  // reset and step rely on. Each call replaces the lens.
  py::object lens = mod.attr("TeacherProcessor")(self.attr("base_teacher_cls"), settings.attr("sensors"),
                                                 settings.attr("perceptors"));
  self.attr("base_coach_lens") = lens;
  py::list parts;
  // The first tuple entry is the teacher's filtered space. Each feeding runner's action space
  // follows it, in runner order.
  parts.append(lens.attr("obs_info_to_filtered_observation_gym_space")(self.attr("sim_observation_space")));
  for (py::handle runner : self.attr("skill_group_skill_processors")) {
    py::object space = runner.attr("get_action_space")();
    // A learned feeding skill keeps the action space it holds; without one
    // its entry cannot be declared.
    if (space.is_none()) {
      tvr::raise(PyExc_Exception,
                 tvr::cat("Feeding skill ", runner.attr("get_skill_name")(),
                          " has no action space: set it on the skill before building the selector environment"));
    }
    parts.append(space);
  }

  py::object np = mod.attr("np");
  py::object spaces = mod.attr("spaces");
  const py::ssize_t n = py::len(self.attr("child_ids"));
  // A plain mapping: gymnasium sorts its keys, the order in which RLlib's
  // preprocessor flattens every observation dict.
  py::dict mapping;
  mapping["observation"] = spaces.attr("Tuple")(py::tuple(parts));
  // The mask holds one int8 entry in [0, 1] per child, the same length as no_mask and as the
  // Discrete action space.
  mapping["action_mask"] =
      spaces.attr("Box")("low"_a = np.attr("zeros")(n), "high"_a = np.attr("ones")(n), "dtype"_a = np.attr("int8"));
  return spaces.attr("Dict")(mapping);
}

py::object observation_space_sample(py::object self) { return self.attr("observation_space").attr("sample")(); }

py::object action_space_info(py::object self) {
  py::object child_map = self.attr("gym_settings_tarvelion").attr("child_agent_id_skill_map");
  // This gives Discrete(n) over the child mapping, so an action is an index into child_ids.
  return mod.attr("spaces").attr("Discrete")(py::len(child_map));
}

// ---- episode loop -----------------------------------------------------------

py::object skill_name(py::handle self) {
  return tvr::call_method(tvr::get_attr(tvr::get_attr(self, TVR_STR("gym_settings_tarvelion")), TVR_STR("skill")),
                          TVR_STR("get_name"));
}

// The layout of the observations this environment returns: its declared
// space's, one mask entry per child.
tvr::PolicyLayout returned_layout(py::handle self, py::ssize_t n) {
  // The layout comes from the declared observation space, but the mask size is set to the child
  // count n.
  tvr::PolicyLayout layout = tvr::layout_of(tvr::get_attr(self, TVR_STR("observation_space")));
  layout.mask_size = n;
  return layout;
}

py::ssize_t child_count(py::handle self) {
  return static_cast<py::ssize_t>(py::len(tvr::get_attr(self, TVR_STR("child_ids"))));
}

// The child runners, the teacher lens and the feeding runners are all reset before the simulator's
// reset, so the first observation is processed with fresh state.
py::tuple reset(py::object self, py::object /*seed*/, py::object /*options*/) {
  // Each runner held while its reset (user code) runs, which may change the mapping.
  tvr::for_each_item(tvr::get_attr(self, TVR_STR("child_processors")),
                     [](py::handle, py::handle runner) { tvr::call_method(runner, TVR_STR("reset")); });
  py::object lens = tvr::get_attr(self, TVR_STR("base_coach_lens"));
  tvr::call_method(lens, TVR_STR("reset"));
  tvr::reset_all(tvr::get_attr(self, TVR_STR("skill_group_skill_processors")));

  // The client's reset must return exactly two items: the observation and the info.
  auto result = tvr::unpack<2>(run_client(self, TVR_STR("reset")));
  py::object sim_obs = result[0];
  py::object sim_info = result[1];

  py::object filtered = tvr::call_method(lens, TVR_STR("obs_to_filtered_latent_space"), sim_obs);
  py::object transformed = tvr::call_method(lens, TVR_STR("transform_obs"), filtered, py::none());
  // Built as in a step and in the selector runner: the teacher part is the
  // flat filtered values, the mask hook sees the teacher's mapping (without
  // the feeding actions, which a step and the runner never put there), and
  // no fixed-order rule limits an episode's first choice.
  const py::ssize_t n = child_count(self);
  py::dict processed = tvr::selector_policy_input(lens, sim_obs, filtered, transformed,
                                                  tvr::get_attr(self, TVR_STR("skill_group_skill_processors")),
                                                  py::handle(), returned_layout(self, n), n, nullptr);

  // These values feed the next step: the selector action is transformed against prev_teacher_obs,
  // and the chosen child acts on prev_sim_obs.
  tvr::set_attr(self, TVR_STR("prev_sim_obs"), sim_obs);
  tvr::set_attr(self, TVR_STR("prev_teacher_obs"), transformed);

  py::object episode_number = tvr::get_attr(self, TVR_STR("episode_number"));
  py::dict data;
  data[TVR_STR("processed_obs")] = processed;
  data[TVR_STR("episode_number")] = episode_number;
  data[TVR_STR("skill")] = skill_name(self);
  tvr::sink(historian(), CATEGORY, TVR_STR("step"), data);
  // The counter goes up after the record is sent, so the first reset records episode 0.
  tvr::set_attr(self, TVR_STR("episode_number"), episode_number + py::int_(1));
  return py::make_tuple(processed, sim_info);
}

// PyNumber_Index accepts ints and objects with __index__, such as NumPy integers. A float raises
// TypeError, which propagates.
py::ssize_t child_index(py::handle index, py::ssize_t n) {
  PyObject *as_index = PyNumber_Index(index.ptr());
  if (as_index == nullptr) throw py::error_already_set();
  py::object i = py::reinterpret_steal<py::object>(as_index);
  const py::ssize_t a = PyNumber_AsSsize_t(i.ptr(), nullptr);
  // With a null exception argument, a value too large for ssize_t is clipped instead of raised, so
  // it fails the range test. Any other error is cleared and reported as out of range. With n=3,
  // both 3 and -1 raise.
  if (a == -1 && PyErr_Occurred()) PyErr_Clear();
  else if (a >= 0 && a < n) return a;
  // A negative index would silently pick a child from the end.
  tvr::raise(PyExc_Exception,
             tvr::cat("Child index ", i, " is out of range: the selector has ", py::int_(n), " children"));
}

py::object process_selector_action(py::object self, py::object sim_obs, py::object selector_action) {
  py::list child_ids = tvr::get_attr(self, TVR_STR("child_ids"));
  const py::ssize_t a = child_index(selector_action, static_cast<py::ssize_t>(child_ids.size()));
  // The validated index is mapped to a child id and then to that child's runner. The runner turns
  // the previous simulator observation into one simulator action.
  py::object runner = tvr::get_attr(self, TVR_STR("child_processors"))[child_ids[a]];
  return tvr::call_method(runner, TVR_STR("compute_single_action"), sim_obs);
}

// The fixed-order rule over child `a`, which acted in this step (all ones
// without fixed order).
std::vector<int8_t> selector_mask(py::handle self, py::ssize_t a, py::ssize_t n) {
  py::object skill = tvr::get_attr(self, TVR_STR("skill"));
  // Without fixed order every child stays allowed; with n=3 this returns [1, 1, 1].
  if (!tvr::truthy(tvr::call_method(skill, TVR_STR("is_fixed_order")))) return std::vector<int8_t>(n, 1);
  py::list child_ids = tvr::get_attr(self, TVR_STR("child_ids"));
  py::object runner = tvr::get_attr(self, TVR_STR("child_processors"))[child_ids[a]];
  const bool done = tvr::truthy(tvr::call_method(runner, TVR_STR("is_done")));
  // The repeat check is passed as a callback, so is_repeat is only queried if fixed_order_mask
  // asks for it.
  return tvr::fixed_order_mask(n, a, done, [&] {
    py::object repeat = tvr::get_attr(mod.get(), TVR_STR("SelectorRepeatType")).attr("REPEAT");
    return tvr::call_method(skill, TVR_STR("is_repeat")).equal(repeat);
  });
}

py::tuple step(py::object self, py::object action) {
  py::object lens = tvr::get_attr(self, TVR_STR("base_coach_lens"));
  // The raw selector action goes through the teacher's transform_action, using the teacher
  // observation from the previous step, before it picks a child.
  py::object processed_action =
      tvr::call_method(lens, TVR_STR("transform_action"), tvr::get_attr(self, TVR_STR("prev_teacher_obs")), action);
  py::object child_action = tvr::call_method(self, TVR_STR("process_selector_action"),
                                             tvr::get_attr(self, TVR_STR("prev_sim_obs")), processed_action);
  // A scalar child action is wrapped in a one-item list; Python lists and NumPy arrays are passed
  // on unchanged.
  if (!PyList_Check(child_action.ptr()) && !py::isinstance<py::array>(child_action)) {
    py::list wrapped;
    wrapped.append(child_action);
    child_action = wrapped;
  }

  // The client's step must return exactly five items, in gymnasium order.
  auto r = tvr::unpack<5>(run_client(self, TVR_STR("step"), child_action));
  py::object sim_obs = r[0], sim_reward = r[1], sim_terminated = r[2], sim_truncated = r[3], sim_info = r[4];
  // Storing this now means the next step's child acts on this step's observation.
  tvr::set_attr(self, TVR_STR("prev_sim_obs"), sim_obs);

  py::object filtered = tvr::call_method(lens, TVR_STR("obs_to_filtered_latent_space"), sim_obs);
  py::object transformed = tvr::call_method(lens, TVR_STR("transform_obs"), filtered, py::none());
  tvr::set_attr(self, TVR_STR("prev_teacher_obs"), transformed);

  // The teacher's reward, success and termination hooks see the transformed observation and the
  // untransformed selector action.
  py::object reward = tvr::call_method(lens, TVR_STR("compute_reward"), transformed, action, sim_reward);
  py::object teacher_success = tvr::call_method(lens, TVR_STR("compute_success_criteria"), transformed, action);
  py::object teacher_done = tvr::call_method(lens, TVR_STR("compute_termination"), transformed, action);
  const bool success = tvr::truthy(teacher_success);
  const bool done = tvr::truthy(teacher_done);

  // The success counter is only touched when the teacher reports success or done.
  if (success || done) tvr::env::count_success(self, py::bool_(success), py::bool_(done));
  // RLlib takes booleans only; the simulator's own time limit ends the episode too.
  const bool terminated = done || success || tvr::truthy(sim_terminated);
  // A teacher 'done' sets both flags. For example, done without success and with the simulator
  // still running gives terminated=True and truncated=True.
  const bool truncated = done || tvr::truthy(sim_truncated);

  const py::ssize_t n = child_count(self);
  // The mask is computed for the child that just acted, found from the transformed action. That
  // action is validated again here.
  const py::ssize_t a = child_index(processed_action, n);
  std::vector<int8_t> sel = selector_mask(self, a, n);
  // Passing &sel applies the fixed-order rule; reset passes none.
  py::dict processed = tvr::selector_policy_input(lens, sim_obs, filtered, transformed,
                                                  tvr::get_attr(self, TVR_STR("skill_group_skill_processors")),
                                                  py::handle(), returned_layout(self, n), n, &sel);

  py::dict data;
  data[TVR_STR("episode_number")] = tvr::get_attr(self, TVR_STR("episode_number"));
  data[TVR_STR("skill")] = skill_name(self);
  data[TVR_STR("action")] = child_action;
  data[TVR_STR("obs_raw")] = sim_obs;
  data[TVR_STR("obs_transformed")] = transformed;
  data[TVR_STR("obs_processed")] = processed;
  data[TVR_STR("is_success")] = teacher_success;
  data[TVR_STR("is_done")] = teacher_done;
  data[TVR_STR("is_terminated")] = py::bool_(terminated);
  tvr::sink(historian(), CATEGORY, TVR_STR("step"), data);

  // The result is the gymnasium five-tuple, with both flags as Python booleans.
  return py::make_tuple(processed, reward, py::bool_(terminated), py::bool_(truncated), sim_info);
}

// ---- control surface --------------------------------------------------------

py::object action_space_sample(py::object self, py::object /*obs_keys*/) {
  // Multi-agent style sample over `_agent_ids`, which an owner may set; the
  // high-level agent picks among the others.
  py::object sim_sample = tvr::env::action_space_sample(kind, self);
  // Without _agent_ids the default is an empty tuple, so the sample is an empty dict.
  py::list agent_ids(py::getattr(self, "_agent_ids", py::tuple()));
  py::dict sample;
  for (py::handle agent_id : agent_ids) {
    // An id containing "high_level" gets a sample from Discrete over the other agents. With 4 ids
    // that is Discrete(3), giving 0 to 2.
    if (tvr::contains(agent_id, py::str("high_level"))) {
      sample[agent_id] = mod.attr("spaces").attr("Discrete")(py::len(agent_ids) - 1).attr("sample")();
    } else {
      // Every other agent gets the first element of the first element of the simulator sample.
      sample[agent_id] = sim_sample[py::int_(0)][py::int_(0)];
    }
  }
  return sample;
}

}  // namespace

PYBIND11_MODULE(chooser_gym, m) {
  m.doc() = "Selector training environment: EnvTarvelionSelector, where a selector learns which child acts.";
  // The module must be stored in kind first, because every mod lookup and the class methods
  // defined below go through it.
  kind.mod.set(m);
  kind.runners_attr = "skill_group_skill_processors";
  // These attributes hold live objects; they stay out of the pickled state and are rebuilt on
  // unpickling.
  kind.live_attrs = {"base_coach_lens", "skill_group_skill_processors", "child_processors"};
  kind.source = "sdk-rollout-worker-env-tarvelion-selector";

  // These imports are stored as module attributes and read through mod at call time, so a test can
  // rebind any of them.
  m.attr("np") = py::module_::import("numpy");
  m.attr("spaces") = py::module_::import("gymnasium.spaces");
  m.attr("TaskSettableEnv") = py::module_::import("ray.rllib.env.apis.task_settable_env").attr("TaskSettableEnv");
  m.attr("grpc_util") = py::module_::import("tarvelion_core.utils.grpc");
  tvr::bind_logger(m);
  m.attr("SelectorRepeatType") = py::module_::import("tarvelion_core.agent.skill.e_skill_type").attr("SelectorRepeatType");
  m.attr("client_make") = py::module_::import("tarvelion_core.grpc.client.client").attr("make");
  m.attr("ClientConfig") = py::module_::import("tarvelion_core.grpc.client.client_config").attr("ClientConfig");
  m.attr("SimStatus") = py::module_::import("tarvelion_core.sim.sim_status_enum").attr("SimStatus");
  tvr::bind_historian(m);
  m.attr("BaseSkillProcessor") = py::module_::import("tarvelion_ray.env.solo_runner").attr("BaseSkillProcessor");
  m.attr("SelectorProcessor") = py::module_::import("tarvelion_ray.env.chooser_exec").attr("SelectorProcessor");
  m.attr("TeacherProcessor") = py::module_::import("tarvelion_ray.env.coach_lens").attr("TeacherProcessor");

  tvr::ClassBuilder cls(m, "EnvTarvelionSelector");
  cls.attr("__doc__", py::str("RLlib environment in which a selector skill is trained: the action is the index of the\n"
                              "child skill that acts; that child's runner computes the simulator action."));
  cls.def("__init__", &init, py::arg("run_id"), py::arg("sim_mgr"), py::arg("sim_id"), py::arg("gym_settings_tarvelion"))
      .def("create_client", &create_client, py::arg("run_id"), py::arg("sim_id"), py::arg("address"))
      .def("observation_space_info", &observation_space_info)
      .def("observation_space_sample", &observation_space_sample)
      .def("action_space_info", &action_space_info)
      .def("reset", &reset, py::kw_only(), py::arg("seed") = py::none(), py::arg("options") = py::none())
      .def("action_space_sample", &action_space_sample, py::arg("obs_keys"))
      .def("step", &step, py::arg("action"));
  tvr::env::def_task_methods<kind, false>(cls);
  tvr::env::def_render_and_success_methods<kind>(cls);
  cls.def("process_selector_action", &process_selector_action, py::arg("sim_obs"), py::arg("selector_action"));
  tvr::env::def_space_and_pickling_methods<kind>(cls);
  // The class is created with TaskSettableEnv as its base, which is the class whose __init__ runs
  // first in init.
  cls.create(py::make_tuple(m.attr("TaskSettableEnv")));
}
