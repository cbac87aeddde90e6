"""EnvTarvelionSelector over programmed children on a stand-in CartPole."""
import logging
import subprocess
import sys
import textwrap

import cloudpickle
import numpy as np
import pytest
from gymnasium import spaces

from tarvelion_core.agent.controller.controller import Controller
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import (
    ProgrammedSelectorSkill, ProgrammedSkill, SelectorRepeatType, SelectorSkill, Skill, SkillGroup)
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.grpc.client.client_config import ClientConfig
from tarvelion_core.sim.sim_manager import SimManager
from tarvelion_core.sim.sim_status_enum import SimStatus
from tarvelion_core.singletons.telemetry_historian import telemetry_historian

from tarvelion_ray.env import chooser_gym
from tarvelion_ray.env.chooser_gym import EnvTarvelionSelector
from user_mapping import UserMapping

SENSORS = sensors_for(CARTPOLE_SENSOR_NAMES)


# ---- fixtures -----------------------------------------------------------------


def pusher(push, done_after=2):
    """A controller that always pushes `push` and is done from its
    `done_after`-th action on (a fresh instance per runner reset)."""

    class Pusher(Controller):
        def __init__(self):
            self.calls = 0

        def filtered_observation_space(self):
            return ["pole_angle"]

        def compute_action(self, obs):
            self.calls += 1
            return push

        def compute_success_criteria(self, obs, action):
            return self.calls >= done_after

        compute_termination = compute_success_criteria

    return Pusher


class SelectorTeacher(Teacher):
    mask = None  # class-level script, set per test
    success = False
    done = False

    def filtered_observation_space(self):
        return ["pole_angle", "cart_position"]

    def compute_action_mask(self, obs, action):
        return self.mask

    def compute_success_criteria(self, obs, action):
        return self.success

    def compute_termination(self, obs, action):
        return self.done


def teacher(**attrs):
    return type("ScriptedTeacher", (SelectorTeacher,), attrs)


def selector_settings(n=3, fixed_order=False, repeat=SelectorRepeatType.REPEAT, teacher_cls=SelectorTeacher,
                      keys=None, feeding=None, **fields):
    children = [ProgrammedSkill("child%d" % i, pusher(i % 2)) for i in range(n)]
    selector = SelectorSkill("picker", teacher_cls, children, fixed_order=fixed_order, repeat=repeat)
    keys = keys or [c.get_name() for c in children]
    groups = [SkillGroup(f, selector) for f in (feeding or [])]
    values = dict(id="client-1", env_init="CartPole-v1", skill=selector, teacher_cls=teacher_cls,
                  sensors=SENSORS, perceptors=[], skill_groups=groups,
                  child_agent_id_skill_map=dict(zip(keys, children)),
                  historian_moniker="mqtt://user:secret@broker", historian_topic="topic-secret")
    values.update(fields)
    return ClientConfig.model_validate(values)


@pytest.fixture
def make_env():
    telemetry_historian.clear()
    made = []

    def make(settings=None, **kw):
        mgr = SimManager()
        sim_id = mgr.create()
        env = EnvTarvelionSelector("run-1", mgr, sim_id, settings or selector_settings(**kw))
        made.append(env)
        telemetry_historian.clear()
        return env

    yield make
    for env in made:
        env.close()


def env_records():
    return [r for r in telemetry_historian.records if r["category"] == "selector-skill-env"]


# ---- construction and spaces ---------------------------------------------------


def test_construction_follows_the_child_map(make_env):
    feeding = ProgrammedSkill("feeder", pusher(1))
    settings = selector_settings(keys=["p", "q", "r"], feeding=[feeding], first_scenario={"x": 1})
    env = make_env(settings)
    children = list(settings.child_agent_id_skill_map.values())

    assert env.child_ids == ["p", "q", "r"]
    assert list(env.child_processors) == ["p", "q", "r"]
    assert env.action_space == spaces.Discrete(3)
    assert settings.skill.get_action_space() == 3
    assert all(c.get_action_space() == env.sim_action_space for c in children)
    assert feeding.get_action_space() == env.sim_action_space
    assert env.no_mask.dtype == np.int8 and env.no_mask.tolist() == [1, 1, 1]
    assert set(env.observation_space.spaces) == {"observation", "action_mask"}
    mask_space = env.observation_space["action_mask"]
    assert (mask_space.shape, mask_space.dtype) == ((3,), np.int8)
    teacher_box, feeding_space = env.observation_space["observation"].spaces
    assert teacher_box.shape == (2,) and feeding_space == spaces.Discrete(2)
    assert env.current_scenario == {"x": 1} and env.client.scenario == {"x": 1}
    assert env.client.client_id == "client-1" and env.client.address == env.sim_address


class FeedingStub:
    """A runner that restores nothing: enough to declare the spaces."""

    def __init__(self, skill, sensors, perceptors, skill_groups):
        self.skill = skill

    def get_action_space(self):
        return self.skill.get_action_space()

    def get_skill_name(self):
        return self.skill.get_name()


class PairsAsLists(UserMapping):
    """A child map whose items() gives each pair as a list."""

    def __init__(self, pairs):
        UserMapping.__init__(self, dict(pairs))

    def items(self):
        return [[key, child] for key, child in self._data.items()]


def test_child_map_pairs_unpack_as_python_unpacks_them(make_env):
    settings = selector_settings(keys=["p", "q"], n=2)
    settings.child_agent_id_skill_map = PairsAsLists(settings.child_agent_id_skill_map)
    env = make_env(settings)
    assert list(env.child_processors) == env.child_ids == ["p", "q"]


def test_a_selector_child_gets_a_selector_runner(make_env):
    from tarvelion_ray.env.chooser_exec import SelectorProcessor

    grandchildren = [ProgrammedSkill("g0", pusher(0)), ProgrammedSkill("g1", pusher(1))]
    inner = ProgrammedSelectorSkill("inner", pusher(1), grandchildren)  # its controller asks for g1
    outer_children = {"inner": inner, "plain": ProgrammedSkill("plain", pusher(0))}
    selector = SelectorSkill("picker", SelectorTeacher, list(outer_children.values()))
    env = make_env(ClientConfig.model_validate(dict(
        id="c", env_init="CartPole-v1", skill=selector, teacher_cls=SelectorTeacher, sensors=SENSORS,
        child_agent_id_skill_map=outer_children)))
    assert isinstance(env.child_processors["inner"], SelectorProcessor)
    assert all(g.get_action_space() == env.sim_action_space for g in grandchildren)
    assert inner.action_space is None  # the selector child itself is told nothing
    env.reset()
    env.step(0)
    assert env_records()[-1]["data"]["action"] == [0]  # g0 runs first: a programmed selector keeps child 0 until done


def test_construction_errors_and_redacted_debug_line(monkeypatch, caplog):
    mgr = SimManager()
    sim_id = mgr.create()
    settings = selector_settings()
    with pytest.raises(Exception, match="^sim_address is required: None$"):
        EnvTarvelionSelector("run-1", mgr, 999, settings)

    settings.child_agent_id_skill_map = None
    with pytest.raises(Exception, match="^Internal: child_agent_id_skill_map missing in gym_settings_tarvelion!$"):
        EnvTarvelionSelector("run-1", mgr, sim_id, settings)

    caplog.set_level(logging.DEBUG, logger="tarvelion_ray.env.chooser_gym")
    env = EnvTarvelionSelector("run-1", mgr, sim_id, selector_settings())
    env.close()
    line = next(m for m in caplog.messages if m.startswith("Creating a Simulator Ray Environment (image: "))
    assert "secret" not in line and "CartPole" not in line and "<redacted>" in line
    assert "child_agent_id_skill_map" in line

    learned_feeder = Skill("feeder", SelectorTeacher, checkpoint_dir="/nonexistent")
    monkeypatch.setattr(chooser_gym, "BaseSkillProcessor", FeedingStub)
    with pytest.raises(Exception, match="^Feeding skill feeder has no action space"):
        EnvTarvelionSelector("run-1", mgr, sim_id, selector_settings(feeding=[learned_feeder]))

    class Empty(ClientConfig):
        def __bool__(self):
            return False

    with pytest.raises(Exception, match="^gym_settings_tarvelion is required: ") as err:
        EnvTarvelionSelector("run-1", mgr, sim_id, Empty.model_validate(dict(selector_settings())))
    assert "secret" not in str(err.value) and "<redacted>" in str(err.value)


# ---- episode loop -----------------------------------------------------------------

# Children push alternately and are done from their second action on.
# Each row: (action, expected mask) over one episode of three children.
FIXED_ORDER_SCRIPT = [
    (0, [1, 0, 0]),  # child 0 running
    (0, [1, 1, 0]),  # child 0 done: it or the next
    (1, [0, 1, 0]),
    (1, [0, 1, 1]),
    (2, [0, 0, 1]),
]


@pytest.mark.parametrize(
    "fixed_order, repeat, last_mask",
    [
        (True, SelectorRepeatType.REPEAT, [1, 0, 1]),  # last child done: back to the first
        (True, SelectorRepeatType.NO_REPEAT, [0, 0, 1]),  # last child done: it alone
        (False, SelectorRepeatType.NO_REPEAT, None),  # free order: always all ones
    ],
)
def test_fixed_order_and_repeat_masks(make_env, fixed_order, repeat, last_mask):
    env = make_env(fixed_order=fixed_order, repeat=repeat)
    obs, _ = env.reset()
    assert obs["action_mask"].tolist() == [1, 1, 1]  # reset applies no selector rule
    script = FIXED_ORDER_SCRIPT + [(2, last_mask)]
    for action, expected in script:
        obs, *_ = env.step(action)
        assert obs["action_mask"].dtype == np.int8
        assert obs["action_mask"].tolist() == (expected if fixed_order else [1, 1, 1])


class MappingMask(SelectorTeacher):
    """Reads its mask input as the teacher observation, as the selector runner hands it."""

    def compute_action_mask(self, obs, action):
        return np.array([0, 1, 1]) if obs["pole_angle"] is not None else None


def test_masks_combine_with_the_teacher_mask(make_env):
    env = make_env(fixed_order=True, teacher_cls=MappingMask)
    obs, _ = env.reset()
    assert obs["action_mask"].dtype == np.int8 and obs["action_mask"].tolist() == [0, 1, 1]
    env.step(0)
    obs, *_ = env.step(0)  # child 0 done: selector allows 0 and 1, the teacher 1 and 2
    assert obs["action_mask"].tolist() == [0, 1, 0]

    env = make_env(teacher_cls=teacher(mask=np.array([1, 1])))
    with pytest.raises(ValueError, match="3"):
        env.reset()


@pytest.mark.parametrize("view", [
    np.array([0, 9, 1, 9, 1, 9], np.int8)[::2],  # every other entry of a longer buffer
    np.array([1, 1, 0], np.int8)[::-1],  # reversed: it starts at the buffer's last entry
])
def test_a_teacher_mask_view_is_read_by_its_entries(make_env, view):
    env = make_env(teacher_cls=teacher(mask=view))
    env.reset()
    obs, *_ = env.step(1)
    assert obs["action_mask"].tolist() == [0, 1, 1]


def test_transformed_index_picks_the_child_and_bad_indices_raise(make_env):
    seen = []

    class Redirect(SelectorTeacher):
        def transform_action(self, obs, action):
            return 2 if action == 0 else action

        def compute_reward(self, obs, action, sim_reward):
            seen.append(action)
            return sim_reward

    env = make_env(fixed_order=True, teacher_cls=Redirect)
    env.reset()
    obs, *_ = env.step(0)
    assert obs["action_mask"].tolist() == [0, 0, 1]  # the mask follows the transformed index
    assert seen == [0]  # the teacher's verdicts see the index as RLlib passed it
    assert env_records()[-1]["data"]["action"] == [0]  # child 2 pushes 0, wrapped in a list

    for bad in (-1, 3):
        with pytest.raises(Exception, match=r"Child index %d .* 3 children" % bad):
            env.step(bad)


@pytest.mark.parametrize(
    "success, done, sim_terminated, sim_truncated, terminated, truncated, counter",
    [
        (False, False, False, False, False, False, 2),
        (True, False, False, False, True, False, 3),
        (True, True, False, False, True, True, 3),
        (False, True, False, False, True, True, 1),
        (False, False, True, False, True, False, 2),
        (False, False, False, True, False, True, 2),  # the simulator's time limit ends the episode
    ],
)
def test_step_results_and_success_counter(make_env, success, done, sim_terminated, sim_truncated, terminated,
                                          truncated, counter):
    env = make_env(teacher_cls=teacher(success=success, done=done))
    env.reset()
    real_step = env.client.step

    def scripted_step(action):
        obs, reward, _, _, info = real_step(action)
        return obs, reward, sim_terminated, sim_truncated, info

    env.client.step = scripted_step
    env.success_counter = 2
    obs, reward, term, trunc, info = env.step(1)
    assert (term, trunc) == (terminated, truncated)
    assert type(term) is bool and type(trunc) is bool
    assert reward == 1.0 and isinstance(info, dict)
    assert env.get_success_rate() == counter
    env.reset_success_rate()
    assert env.get_success_rate() == 0


def test_counter_never_drops_below_zero(make_env):
    env = make_env(teacher_cls=teacher(done=True))
    env.reset()
    env.step(0)
    assert env.success_counter == 0


def test_record_order_of_reset_and_step(make_env):
    feeding = ProgrammedSkill("feeder", pusher(1))
    env = make_env(selector_settings(n=2, feeding=[feeding]))
    obs, _ = env.reset()
    subs = [(r["category"], r["category_sub"]) for r in telemetry_historian.records]
    teacher_subs = [s for c, s in subs if c == "teacher"]
    assert teacher_subs == ["reset", "process-obs", "compute-action-mask"]
    assert subs[-1] == ("selector-skill-env", "step")
    data = env_records()[-1]["data"]
    assert list(data) == ["processed_obs", "episode_number", "skill"]
    assert (data["episode_number"], data["skill"], env.episode_number) == (0, "picker", 1)
    # The teacher's mapping holds no feeding actions, as in a step and in the selector runner.
    assert "feeder" not in env.prev_teacher_obs
    assert obs["observation"][1] == 1 and type(obs["observation"][1]) is int

    telemetry_historian.clear()
    obs, *_ = env.step(1)
    subs = [(r["category"], r["category_sub"]) for r in telemetry_historian.records]
    teacher_subs = [s for c, s in subs if c == "teacher"]
    assert teacher_subs == ["transform-action", "process-obs", "compute-reward", "compute-success-criteria",
                            "compute-termination", "compute-action-mask"]
    assert subs[-1] == ("selector-skill-env", "step")
    data = env_records()[-1]["data"]
    assert list(data) == ["episode_number", "skill", "action", "obs_raw", "obs_transformed", "obs_processed",
                          "is_success", "is_done", "is_terminated"]
    assert data["episode_number"] == 1 and data["action"] == [1]
    assert "feeder" not in data["obs_transformed"]
    assert env.observation_space.contains(obs)


def test_reset_and_step_share_the_teacher_part(make_env):
    class Doubling(SelectorTeacher):
        def transform_obs(self, obs, action):
            return {key: 2 * value for key, value in obs.items()}  # takes the filtered mapping only

    env = make_env(teacher_cls=Doubling)
    for _ in range(2):
        obs = env.reset()[0] if env.prev_sim_obs is None else env.step(0)[0]
        raw = env.prev_sim_obs
        # The flat filtered values in sensor order, as the selector runner feeds its policy.
        np.testing.assert_array_equal(obs["observation"][0], [raw[0], raw[2]])
        assert env.prev_teacher_obs["pole_angle"] == 2 * raw[2]


# ---- control surface --------------------------------------------------------------


def test_scenarios_tasks_and_render_mode(make_env):
    env = make_env()
    env.set_scenario({"a": 1})
    assert env.set_scenario(None) is None
    assert env.get_scenario() == {"a": 1} and env.client.scenario == {"a": 1}
    env.set_scenario({})  # false but not None: stored and sent
    assert env.get_task() == {} and env.client.scenario == {}
    env.set_task(None)
    assert env.get_scenario() is None and env.client.scenario is None

    env.set_render_mode("rgb_array")
    env.reset()
    frame = env.render()
    assert env.render_mode == "rgb_array" and frame.ndim == 3 and frame.dtype == np.uint8
    env.set_render_mode("")
    assert env.render_mode == "" and env.render() is None
    assert env.state()["env_id"] == "CartPole-v1"
    assert env.observation_space.contains(env.observation_space_sample())


def test_close_twice_and_without_client(make_env, caplog):
    env = make_env()
    caplog.set_level(logging.DEBUG, logger="tarvelion_ray.env.chooser_gym")
    env.close()
    env.close()
    env.client = None
    env.close()
    assert caplog.messages.count("Detaching the Simulator") == 3
    assert env.sim_mgr.get_status_history(env.sim_id)[-3:] == ["SIM_STARTED"] * 3

    def broken():
        raise RuntimeError("link down")

    env.client = type("C", (), {"close": staticmethod(broken)})()
    env.sim_mgr.set_sim_status(env.sim_id, SimStatus.SIM_CLIENT_CONNECTED)
    with pytest.raises(RuntimeError, match="link down"):
        env.close()
    assert env.sim_mgr.get_status(env.sim_id) is SimStatus.SIM_STARTED


# ---- pickling -----------------------------------------------------------------------


def test_pickled_state_leaves_live_objects_behind(make_env):
    feeding = ProgrammedSkill("feeder", pusher(1))
    env = make_env(selector_settings(feeding=[feeding]))
    env.reset()
    env.event_loop = object()
    state = env.__getstate__()
    live = {"client", "event_loop", "base_coach_lens", "skill_group_skill_processors", "child_processors"}
    assert not live & set(state)
    assert env.client is not None  # the pickled instance keeps working
    del env.event_loop
    env.step(0)


def test_unpickled_in_a_fresh_process_rebuilds_and_steps_on(make_env, tmp_path):
    feeding = ProgrammedSkill("feeder", pusher(1))
    env = make_env(selector_settings(feeding=[feeding], first_scenario={"s": 1}))
    env.reset()
    env.step(0)
    env.success_counter = 7
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        (tmp_path / "env.pkl").write_bytes(cloudpickle.dumps((env, env.observation_space)))
    finally:
        cloudpickle.unregister_pickle_by_value(sys.modules[__name__])
    script = textwrap.dedent(
        """
        import pickle, sys
        env, space_before = pickle.loads(open(sys.argv[1], "rb").read())
        assert env.observation_space == space_before
        assert env.client.address == env.sim_address and env.client.scenario is None
        assert len(env.skill_group_skill_processors) == 1
        assert list(env.child_processors) == ["child0", "child1", "child2"]
        assert (env.success_counter, env.episode_number, env.current_scenario) == (7, 1, {"s": 1})
        obs, _ = env.reset()
        obs, reward, term, trunc, info = env.step(1)
        assert env.observation_space.contains(obs)
        print("stepped", reward)
        """
    )
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "env.pkl")], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert "stepped 1.0" in out.stdout


# ---- RLlib's checker ------------------------------------------------------------------


@pytest.mark.parametrize(
    "env_init, feeding",
    [
        ("CartPole-v1", None),
        ("CartPole-v1", ProgrammedSkill("feeder", pusher(1))),  # a Discrete feeding entry
        ("Pendulum-v1", ProgrammedSkill("feeder", pusher(1))),  # a Box feeding entry
    ],
)
def test_rllib_env_checker_passes(make_env, env_init, feeding):
    from ray.rllib.utils.pre_checks.env import check_env

    sensors = sensors_for(["cart_position", "pole_angle", "spin"]) if env_init == "Pendulum-v1" else SENSORS
    env = make_env(n=2, fixed_order=True, feeding=[feeding] if feeding else None, env_init=env_init,
                   sensors=sensors)
    check_env(env)
    if feeding is not None:
        obs, _ = env.reset()
        entry = obs["observation"][1]
        if env_init == "Pendulum-v1":
            assert entry.dtype == np.float32 and entry.shape == (1,)
        else:
            assert type(entry) is int


def test_behaves_like_a_python_class(make_env):
    import inspect

    class Always(EnvTarvelionSelector):
        def process_selector_action(self, sim_obs, selector_action):
            self.asked = selector_action
            return super().process_selector_action(sim_obs, 1)

    assert str(inspect.signature(EnvTarvelionSelector.reset)) == "(self, *, seed=None, options=None)"
    assert EnvTarvelionSelector.step.__qualname__ == "EnvTarvelionSelector.step"
    mgr = SimManager()
    env = Always("run-1", mgr, mgr.create(), selector_settings())
    env.reset()
    env.step(0)
    assert env.asked == 0 and env_records()[-1]["data"]["action"] == [1]  # child 1 pushes 1
    env.close()


@pytest.mark.parametrize("mask", [np.ones((1, 3), np.int8), np.ones(2, np.int8), np.ones((3, 1), np.int8)])
def test_a_teacher_mask_that_is_not_one_entry_per_child_is_refused(make_env, mask):
    """At reset and at step alike, with its shape in the message."""
    env = make_env(teacher_cls=teacher(mask=mask))
    shape = str(mask.shape).replace("(", r"\(").replace(")", r"\)")
    with pytest.raises(ValueError, match="has shape %s, the selector has 3 children" % shape):
        env.reset()
    scripted = type(env.base_coach_lens.teacher)
    scripted.mask = None
    env.reset()
    scripted.mask = mask
    with pytest.raises(ValueError, match="has shape %s, the selector has 3 children" % shape):
        env.step(0)


@pytest.mark.parametrize("keys, text", [
    (["pole_angle", "pole_angel"], r"^Teacher 'ScriptedTeacher': filtered_observation_space lists names that no "
                                   r"sensor, perceptor or feeding skill gives: \['pole_angel'\], so its part of the "
                                   r"observation has 1 value where its space takes 2; check them against"),
    (["pole_angle", "feeder"], r"^Teacher 'ScriptedTeacher': filtered_observation_space lists feeding skills: "
                               r"\['feeder'\], whose actions reach the policy as entries of their own"),
])
def test_a_teacher_part_that_does_not_fill_its_space_names_the_cause(make_env, keys, text):
    env = make_env(teacher_cls=teacher(filtered_observation_space=lambda self: keys),
                   feeding=[ProgrammedSkill("feeder", pusher(1))])
    with pytest.raises(ValueError, match=text):
        env.reset()
