// tarvelion_ray.env.drill_gym: EnvTarvelion, the RLlib task-settable
// environment in which one skill is trained against its simulator.
//
// A step lets the teacher turn the policy's action into a simulator action,
// steps the simulator once, runs the teacher's pipeline and verdicts on the
// result, adds the feeding skills' actions and the action mask, and sends
// one telemetry record. The observation it returns is laid out by the same
// function the skill runner uses to feed a restored policy, so what a policy
// is trained on is what it is later run on.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "support/env_common.h"
#include "support/feeding_runners.h"
#include "support/guards.h"
#include "support/policy_input.h"
#include "support/pyclass.h"
#include "support/pyutil.h"
#include "support/redact.h"
#include "support/telemetry.h"
#include "support/text.h"

namespace py = pybind11;
using namespace py::literals;

namespace {

// Module-wide description of this environment kind, shared by every helper below and by the
// tvr::env functions it is passed to; the module init fills its module reference, runner
// attribute, live attributes and source before the class is created, so no method runs with it
// unset.
tvr::env::EnvKind kind;

// Every lookup through MOD reads an attribute bound on this module at import, such as np, spaces
// or the processor classes.
#define MOD kind.mod
#define CATEGORY TVR_STR("base-skill-env")

// gymnasium.spaces is read from the module on each call, not cached in C++.
py::object spaces() { return tvr::get_attr(MOD.get(), TVR_STR("spaces")); }
py::object historian() { return tvr::get_attr(MOD.get(), TVR_STR("telemetry_historian")); }
// The settings are stored by init before create_client runs, and create_client and
// observation_space_info both read them through this helper, so that store must come first.
py::object settings_of(py::handle self) { return tvr::get_attr(self, TVR_STR("gym_settings_tarvelion")); }

// Used only to tag telemetry records with the trained skill's name.
py::object skill_name(py::handle self) {
  return tvr::call_method(tvr::get_attr(settings_of(self), TVR_STR("skill")), TVR_STR("get_name"));
}

// Raises a bare AssertionError, as a failed Python assert would; its callers use it only when
// assertions are enabled.
void assert_that(bool holds) {
  if (holds) return;
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

// ---- construction ----------------------------------------------------------

void init(py::object self, py::object run_id, py::object sim_mgr, py::object sim_id,
          py::object gym_settings_tarvelion) {
  // The base class's __init__ runs before any attribute is set, so its own setup cannot overwrite
  // them.
  tvr::super_attr(MOD.attr("EnvTarvelion"), self, "__init__")();
  self.attr("sim_mgr") = sim_mgr;
  self.attr("sim_id") = sim_id;
  self.attr("run_id") = run_id;
  self.attr("render_mode") = py::none();
  self.attr("stop") = py::bool_(false);
  self.attr("episode_number") = py::int_(0);
  self.attr("prev_obs") = py::none();
  self.attr("prev_teacher_obs") = py::none();
  self.attr("success_counter") = py::int_(0);
  self.attr("current_scenario") = py::none();
  tvr::env::enable_telemetry(kind, run_id, gym_settings_tarvelion);
  // The simulator's address is needed by create_client two lines below.
  self.attr("sim_address") = tvr::env::require_address(sim_mgr, sim_id);
  self.attr("gym_settings_tarvelion") = gym_settings_tarvelion;
  // The list must exist before create_client, which fills it with the feeding runners, and
  // observation_space_info, which iterates it.
  self.attr("skill_group_skill_processor") = py::list();
  // Besides returning the client, create_client sets sim_observation_space, action_space,
  // observation_space, spec, max_steps and coach_lens on self.
  self.attr("client") = self.attr("create_client")(self.attr("run_id"), self.attr("sim_id"), self.attr("sim_address"));
  // The first scenario is set only after the client exists.
  self.attr("set_scenario")(gym_settings_tarvelion.attr("first_scenario"));
}

// Only Discrete and MultiDiscrete spaces get a mask, and create_client refuses MultiDiscrete, so
// in practice a mask exists only for a Discrete action space.
py::bool_ action_space_supports_masking(py::object self) {
  py::object space = tvr::get_attr(self, TVR_STR("action_space"));
  py::object sp = spaces();
  return py::bool_(py::isinstance(space, tvr::get_attr(sp, TVR_STR("Discrete"))) ||
                   py::isinstance(space, tvr::get_attr(sp, TVR_STR("MultiDiscrete"))));
}

py::object create_client(py::object self, py::object run_id, py::object sim_id, py::object address) {
  py::object settings = settings_of(self);
  py::object c = tvr::env::make_client(kind, settings, run_id, sim_id, address, true);
  self.attr("sim_observation_space") = c.attr("observation_space");
  py::object action_space = c.attr("action_space");
  if (py::isinstance(action_space, spaces().attr("MultiDiscrete"))) {
    // The policy's mask has one entry per logit, while RLlib's environment
    // check samples with one mask per dimension; no single mask serves both.
    tvr::env::run(kind, c.attr("close"));
    tvr::raise(PyExc_Exception, tvr::cat("MultiDiscrete action spaces are not supported by EnvTarvelion: ",
                                         action_space, "; give the simulator a Discrete or Box action space"));
  }
  // The action space must be set before observation_space_info, which reads its n to size the
  // mask.
  self.attr("set_action_space")(action_space);

  py::list runners = self.attr("skill_group_skill_processor");
  py::object sensors = settings.attr("sensors");
  py::object perceptors = settings.attr("perceptors");
  py::object skill_groups = settings.attr("skill_groups");
  // Fills runners, in place, with one runner per feeding skill; the order of that list becomes the
  // order of the observation Tuple's entries after the first.
  tvr::build_feeding_runners(
      settings.attr("skill").attr("get_name")(), skill_groups, sensors, perceptors, MOD.attr("BaseSkillProcessor"),
      [&](py::handle first) {
        // A programmed feeding skill acts in the simulator's action space; its
        // runner reports the space the skill holds.
        tvr::call_method(first, TVR_STR("set_action_space"), action_space);
        // The runner is built only after its first skill has been given the simulator's action
        // space.
        return MOD.attr("BaseSkillProcessor")(first, sensors, perceptors, skill_groups);
      },
      // Imported when first needed, like the skill runner does.
      [] { return py::module_::import("tarvelion_ray.env.chooser_exec").attr("SelectorProcessor"); }, runners);
  // Built after the runners exist, because the observation Tuple has one entry for each of them.
  self.attr("observation_space") = self.attr("observation_space_info")();
  self.attr("spec") = c.attr("spec");
  if (tvr::assertions_enabled()) {
    assert_that(!self.attr("sim_observation_space").is_none());
    assert_that(!self.attr("action_space").is_none());
    assert_that(!self.attr("observation_space").is_none());
  }
  // Copied from the settings; nothing in this file reads it.
  self.attr("max_steps") = settings.attr("max_steps");
  return c;
}

// Makes a new teacher processor and stores it as coach_lens, replacing any earlier one, then
// builds a Dict space: a Tuple of the teacher-filtered simulator observation followed by each
// feeding runner's action space. For example, two runners with Discrete(3) and Box(2,) give
// Tuple(filtered, Discrete(3), Box(-inf, inf, (2,), float32)).
py::object observation_space_info(py::object self) {
  py::object settings = settings_of(self);
  py::object lens = MOD.attr("TeacherProcessor")(settings.attr("teacher_cls"), settings.attr("sensors"),
                                                 settings.attr("perceptors"));
  self.attr("coach_lens") = lens;
  py::object sp = spaces();
  py::object np = MOD.attr("np");
  py::list parts;
  parts.append(lens.attr("obs_info_to_filtered_observation_gym_space")(self.attr("sim_observation_space")));
  for (py::handle runner : py::iter(self.attr("skill_group_skill_processor"))) {
    py::object space = runner.attr("get_action_space")();
    // A Box runner space keeps its shape but becomes unbounded float32, whatever its declared
    // bounds and dtype.
    if (py::isinstance(space, sp.attr("Box"))) {
      space = sp.attr("Box")("low"_a = py::float_(-INFINITY), "high"_a = py::float_(INFINITY),
                             "shape"_a = space.attr("shape"), "dtype"_a = np.attr("float32"));
    }
    parts.append(space);
  }
  py::dict mapping;
  mapping["observation"] = sp.attr("Tuple")(py::tuple(parts));
  if (tvr::truthy(self.attr("action_space_supports_masking")())) {
    // With Discrete(5), the mask is an int8 Box of length 5 with bounds 0 and 1.
    py::object n = self.attr("action_space").attr("n");
    mapping["action_mask"] = sp.attr("Box")("low"_a = np.attr("zeros")(n), "high"_a = np.attr("ones")(n),
                                            "dtype"_a = np.attr("int8"));
  }
  return sp.attr("Dict")(mapping);
}

py::object action_space_info(py::object self) { return self.attr("action_space"); }

// ---- episode loop --------------------------------------------------------

// The layout of the observation this environment returns: the declared
// space's, with a mask exactly when action_space_supports_masking() says so.
tvr::PolicyLayout returned_layout(py::handle self) {
  // A mask_size of -1 means the returned observation carries no mask.
  tvr::PolicyLayout layout = tvr::layout_of(tvr::get_attr(self, TVR_STR("observation_space")));
  if (!tvr::truthy(tvr::call_method(self, TVR_STR("action_space_supports_masking")))) {
    layout.mask_size = -1;
  } else if (layout.mask_size < 0) {
    // Masking is on but the declared space yields no mask size, so the size is taken from the
    // action space.
    layout.mask_size = tvr::action_mask_length(tvr::get_attr(self, TVR_STR("action_space")));
  }
  return layout;
}

// The seed and options are accepted for the gymnasium signature but not used.
py::object reset(py::object self, py::object seed, py::object options) {
  (void)seed;
  (void)options;
  py::object lens = tvr::get_attr(self, TVR_STR("coach_lens"));
  // The teacher and every feeding runner are reset before the simulator is, so none of them
  // carries state from the previous episode into the new one.
  tvr::call_method(lens, TVR_STR("reset"));
  tvr::reset_all(tvr::get_attr(self, TVR_STR("skill_group_skill_processor")));
  // The simulator's reset returns exactly two values, the observation and the info.
  auto res = tvr::unpack<2>(tvr::env::run_client(kind, self, TVR_STR("reset")));
  py::object &obs = res[0];
  py::object &info = res[1];
  // The teacher's mapping and the observation are made as in a step (and as
  // the skill runner makes them at run time): the feeding actions enter the
  // mapping before the teacher transforms it.
  tvr::SkillView view = tvr::skill_view(lens, obs, tvr::get_attr(self, TVR_STR("skill_group_skill_processor")),
                                        py::handle());
  py::dict processed = tvr::skill_policy_input(lens, obs, view, returned_layout(self));
  // The first step's transform_action reads this teacher observation, so it must be stored here
  // and not only in step.
  tvr::set_attr(self, TVR_STR("prev_teacher_obs"), view.teacher_obs);
  py::object episode = tvr::get_attr(self, TVR_STR("episode_number"));
  tvr::sink(historian(), CATEGORY, TVR_STR("reset"),
            tvr::record(TVR_STR("processed_obs"), processed, TVR_STR("episode_number"), episode, TVR_STR("skill"),
                        skill_name(self)));
  // The counter is raised after the record is sent, so the first reset is logged as episode 0.
  tvr::set_attr(self, TVR_STR("episode_number"), episode + py::int_(1));
  return py::make_tuple(processed, info);
}

py::object step(py::object self, py::object action) {
  py::object lens = tvr::get_attr(self, TVR_STR("coach_lens"));
  // The teacher converts the policy's action using the teacher observation the policy acted on,
  // which was stored by the previous reset or step.
  py::object processed_action =
      tvr::call_method(lens, TVR_STR("transform_action"), tvr::get_attr(self, TVR_STR("prev_teacher_obs")), action);
  // Anything other than a list or a numpy array is wrapped in a one-element list, for example a
  // Discrete action 2 becomes [2].
  if (!PyList_Check(processed_action.ptr()) && !py::isinstance<py::array>(processed_action)) {
    py::list wrapped;
    wrapped.append(processed_action);
    processed_action = wrapped;
  }
  // The simulator's step returns five values, unpacked in gymnasium's order.
  auto res = tvr::unpack<5>(tvr::env::run_client(kind, self, TVR_STR("step"), processed_action));
  py::object &sim_obs = res[0];
  py::object &sim_reward = res[1];
  py::object &sim_terminated = res[2];
  py::object &sim_truncated = res[3];
  py::object &info = res[4];

  // Each feeding runner is asked once per step, as in a reset and at run
  // time: a feeding skill with state of its own sees every simulator
  // observation exactly once.
  tvr::SkillView view = tvr::skill_view(lens, sim_obs, tvr::get_attr(self, TVR_STR("skill_group_skill_processor")),
                                        py::handle());
  py::object &transformed = view.teacher_obs;
  // Stored before the verdicts so that the next step transforms its action against this
  // observation.
  tvr::set_attr(self, TVR_STR("prev_teacher_obs"), transformed);
  // The reward handed back to RLlib is the teacher's, which receives the simulator's reward as one
  // of its inputs.
  py::object reward = tvr::call_method(lens, TVR_STR("compute_reward"), transformed, action, sim_reward);
  py::object success = tvr::call_method(lens, TVR_STR("compute_success_criteria"), transformed, action);
  py::object done = tvr::call_method(lens, TVR_STR("compute_termination"), transformed, action);
  tvr::env::count_success(self, success, done);
  const bool done_flag = tvr::truthy(done);
  // RLlib takes booleans only; a simulator's own time limit ends the episode.
  py::bool_ terminated(done_flag || tvr::truthy(success) || tvr::truthy(sim_terminated));
  py::bool_ truncated(done_flag || tvr::truthy(sim_truncated));

  // The policy input is built from the same view the verdicts used, so the feeding runners are not
  // asked a second time.
  py::dict processed = tvr::skill_policy_input(lens, sim_obs, view, returned_layout(self));

  // The record holds the raw, transformed and processed observations together with all three
  // verdicts.
  tvr::sink(historian(), CATEGORY, TVR_STR("step"),
            tvr::record(TVR_STR("episode_number"), tvr::get_attr(self, TVR_STR("episode_number")), TVR_STR("skill"),
                        skill_name(self), TVR_STR("obs_raw"), sim_obs, TVR_STR("obs_transformed"), transformed,
                        TVR_STR("obs_processed"), processed, TVR_STR("is_success"), success, TVR_STR("is_done"), done,
                        TVR_STR("is_terminated"), terminated));
  // The simulator's info is passed through as it came.
  return py::make_tuple(processed, reward, terminated, truncated, info);
}

// ---- tasks, scenarios, rendering, life cycle -------------------------------

py::object action_space_sample(py::object self) { return tvr::env::action_space_sample(kind, self); }
// Delegates to the shared helper with this kind.
py::object set_reward(py::object self, py::object reward_func) { return tvr::env::set_reward(kind, self, reward_func); }

}  // namespace

// Builds the module: fills kind, binds the libraries and classes that MOD lookups read, then
// creates EnvTarvelion.
PYBIND11_MODULE(drill_gym, m) {
  m.doc() = "Skill training environment: EnvTarvelion, one skill against its simulator.";
  kind.mod.set(m);
  // Names the attribute that holds the feeding runners, which shared helpers read from an
  // instance.
  kind.runners_attr = "skill_group_skill_processor";
  kind.live_attrs = {"coach_lens", "skill_group_skill_processor"};
  kind.source = "sdk-rollout-worker-env-tarvelion";

  // Everything bound here must be in place before the class is created, since its methods look
  // these names up on the module.
  m.attr("np") = py::module_::import("numpy");
  m.attr("spaces") = py::module_::import("gymnasium").attr("spaces");
  m.attr("TaskSettableEnv") = py::module_::import("ray.rllib.env.apis.task_settable_env").attr("TaskSettableEnv");
  m.attr("grpc_util") = py::module_::import("tarvelion_core.utils.grpc");
  tvr::bind_logger(m);
  m.attr("client_make") = py::module_::import("tarvelion_core.grpc.client.client").attr("make");
  m.attr("ClientConfig") = py::module_::import("tarvelion_core.grpc.client.client_config").attr("ClientConfig");
  m.attr("SimStatus") = py::module_::import("tarvelion_core.sim.sim_status_enum").attr("SimStatus");
  tvr::bind_historian(m);
  py::module_ warnings_util = py::module_::import("tarvelion_core.utils.warnings_util");
  m.attr("warnings_util") = warnings_util;
  m.attr("BaseSkillProcessor") = py::module_::import("tarvelion_ray.env.solo_runner").attr("BaseSkillProcessor");
  m.attr("TeacherProcessor") = py::module_::import("tarvelion_ray.env.coach_lens").attr("TeacherProcessor");
  // Applied only after every import above has run.
  warnings_util.attr("apply")();

  tvr::ClassBuilder cls(m, "EnvTarvelion");
  cls.def("__init__", &init, py::arg("run_id"), py::arg("sim_mgr"), py::arg("sim_id"),
          py::arg("gym_settings_tarvelion"))
      .def("action_space_supports_masking", &action_space_supports_masking)
      .def("create_client", &create_client, py::arg("run_id"), py::arg("sim_id"), py::arg("address"))
      .def("observation_space_info", &observation_space_info)
      .def("action_space_info", &action_space_info)
      .def("reset", &reset, py::kw_only(), py::arg("seed") = py::none(), py::arg("options") = py::none(),
           "Reset the environment to an initial internal state, returning an initial observation and info\n\n"
           "During a reset, we perform the following actions:\n"
           "1. Reset the teacher processor\n"
           "2. Reset the simulator and get the observation, info\n"
           "3. Transform the observation to the teacher's observation space\n"
           "4. Transform the observation to the agent's observation space\n"
           "5. Apply the action mask to the observation space\n"
           "6. Return the observation, info to the agent")
      .def("action_space_sample", &action_space_sample)
      .def("step", &step, py::arg("action"),
           "Run one timestep of the environment's dynamics using the agent actions. It will return\n"
           "terminated, truncated if the end of an episode is reached.\n\n"
           "During a step, we perform the following actions:\n"
           "1. Transform the action to the simulator's action space\n"
           "2. Send the action to the simulator\n"
           "3. Receive the observation, reward, terminated, truncated, info from the simulator\n"
           "4. Transform the observation to the teacher's observation space\n"
           "5. Compute the reward, terminated, truncated, info for the teacher\n"
           "6. Transform the observation to the agent's observation space\n"
           "7. Return the observation, reward, terminated, truncated, info to the agent");
  tvr::env::def_task_methods<kind, true>(cls);
  cls.def("set_reward", &set_reward, py::arg("reward_func"));
  tvr::env::def_render_and_success_methods<kind>(cls);
  tvr::env::def_space_and_pickling_methods<kind>(cls);
  // The class is created with RLlib's TaskSettableEnv as its only base, which init's super call
  // reaches.
  cls.create(py::make_tuple(m.attr("TaskSettableEnv")));
}
