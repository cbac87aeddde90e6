"""EnvTarvelion: spaces, episode loop, tasks, rendering, close, pickling."""
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
from gymnasium import spaces
from ray.rllib.utils.pre_checks.env import check_env

from tarvelion_core.agent.scenario.scenario import Scenario
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, PENDULUM_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill.skill import Skill
from tarvelion_core.grpc.client.client_config import ClientConfig
from tarvelion_core.sim.sim_manager import SimManager
from tarvelion_core.sim.sim_status_enum import SimStatus
from tarvelion_ray.env import coach_lens, drill_gym
from tarvelion_ray.env.drill_gym import EnvTarvelion

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from drill_fixtures import (CartTeacher, MaskingCartTeacher, PendulumTeacher,  # noqa: E402
                            ScriptedClient, SubsetTeacher, Tilt)

SECRET_INIT = {"gym_id": "CartPole-v1", "kwargs": {}, "token": "s3cr3t-init"}


class Recorder:
    """The historian: keeps (category, category_sub, data) of every record."""

    def __init__(self):
        self.records = []
        self.enabled = []

    def enable(self, **kwargs):
        self.enabled.append(kwargs)

    def sink(self, category=None, category_sub=None, data=None):
        self.records.append((category, category_sub, data))

    def subs(self):
        return [(c, s) for c, s, _ in self.records]


@pytest.fixture
def rec(monkeypatch):
    r = Recorder()
    monkeypatch.setattr(drill_gym, "telemetry_historian", r)
    monkeypatch.setattr(coach_lens, "telemetry_historian", r)
    return r


@pytest.fixture
def mgr():
    return SimManager()


@pytest.fixture
def scripted(monkeypatch):
    """Environments made while this is active get a ScriptedClient."""
    made = []

    def make(*args):
        made.append(ScriptedClient(*args))
        return made[-1]

    monkeypatch.setattr(drill_gym, "client_make", make)
    return made


def settings(env_init="CartPole-v1", teacher=CartTeacher, sensors=CARTPOLE_SENSOR_NAMES, **fields):
    record = dict(id="client-1", env_init=env_init, skill=Skill("balance", teacher), teacher_cls=teacher,
                  sensors=sensors_for(sensors), historian_moniker="mqtt://user:hunter2@broker",
                  historian_topic="topic-secret")
    record.update(fields)
    return ClientConfig.model_validate(record)


def make_env(mgr, **fields):
    return EnvTarvelion("run-1", mgr, mgr.create(), settings(**fields))


# ---- construction, spaces and RLlib's checker ---------------------------------


@pytest.mark.parametrize("env_init, teacher, sensors, masked", [
    ("CartPole-v1", MaskingCartTeacher, CARTPOLE_SENSOR_NAMES, True),
    ({"gym_id": "Pendulum-v1"}, PendulumTeacher, PENDULUM_SENSOR_NAMES, False),
])
def test_rllib_env_checker_accepts_the_environment(mgr, env_init, teacher, sensors, masked):
    env = make_env(mgr, env_init=env_init, teacher=teacher, sensors=sensors)
    check_env(env)
    assert ("action_mask" in env.observation_space.spaces) is masked
    obs, _ = env.reset(seed=3, options={})
    for _ in range(5):
        obs, reward, terminated, truncated, info = env.step(env.action_space.sample())
        assert env.observation_space.contains(obs)
        assert type(terminated) is bool and type(truncated) is bool
    if masked:
        assert obs["action_mask"].dtype == np.int8 and list(obs["action_mask"]) == [1, 0]


def test_teacher_without_a_mask_gives_all_ones(mgr):
    env = make_env(mgr, teacher=CartTeacher)
    for obs in (env.reset(seed=3)[0], env.step(0)[0]):
        assert obs["action_mask"].dtype == np.int8 and list(obs["action_mask"]) == [1, 1]


def test_the_masking_method_decides_the_mask(mgr, monkeypatch):
    """A subclass or a patched method that says no mask gets none, at reset
    and at every step: the observation stays inside its declared space."""

    class Unmasked(EnvTarvelion):
        def action_space_supports_masking(self):
            return False

    env = Unmasked("run-1", mgr, mgr.create(), settings(teacher=MaskingCartTeacher))
    assert "action_mask" not in env.observation_space.spaces
    for obs in (env.reset(seed=3)[0], env.step(1)[0]):
        assert list(obs) == ["observation"] and env.observation_space.contains(obs)
    patched = make_env(mgr, teacher=MaskingCartTeacher)
    patched.action_space_supports_masking = lambda: False
    assert list(patched.reset(seed=3)[0]) == ["observation"]


def test_teacher_part_takes_the_declared_element_type(mgr):
    """A perceptor giving Python floats makes NumPy infer float64; the teacher
    part is returned as the float32 its Box declares."""
    class FloatTilt(Tilt):
        def perceive(self, sensor_space):
            return {"tilt": float(sensor_space["pole_angle"]) * 100.0}

    env = make_env(mgr, teacher=SubsetTeacher, perceptors=[FloatTilt()])
    assert env.coach_lens.obs_to_filtered_observation_gym_space(np.zeros(4, np.float32)).dtype == np.float64
    for obs in (env.reset(seed=3)[0], env.step(1)[0]):
        assert obs["observation"][0].dtype == np.float32 and env.observation_space.contains(obs)


class Typo(CartTeacher):
    def filtered_observation_space(self):
        return ["cart_position", "pole_angel"]


class Twice(CartTeacher):
    def filtered_observation_space(self):
        return ["pole_angle", "pole_angle"]


class ListsItsFeeder(CartTeacher):
    def filtered_observation_space(self):
        return ["pole_angle", "helper"]


class Squeezing(CartTeacher):
    def transform_obs(self, obs, action):
        return obs[:1] if isinstance(obs, np.ndarray) else obs


WIDTHS = r", so its part of the observation has 1 value where its space takes 2; "


@pytest.mark.parametrize("teacher, text", [
    pytest.param(Typo, r"^Teacher 'Typo': filtered_observation_space lists names that no sensor, perceptor or feeding "
                       r"skill gives: \['pole_angel'\]" + WIDTHS + r"check them against the sensors', perceptors' "
                       r"and feeding skills' names$", id="typo"),
    pytest.param(ListsItsFeeder, r"^Teacher 'ListsItsFeeder': filtered_observation_space lists feeding skills: "
                                 r"\['helper'\], whose actions reach the policy as entries of their own, not in the "
                                 r"teacher's part" + WIDTHS + "leave feeding skills out of filtered_observation_space$",
                 id="feeding-skill"),
    pytest.param(Twice, r"^Teacher 'Twice': filtered_observation_space lists names more than once: "
                        r"\['pole_angle'\]" + WIDTHS + "list each name once$", id="twice"),
    pytest.param(Squeezing, r"^Teacher 'Squeezing': its part of the observation has 1 value where its space takes "
                            r"2, one per listed name, though every listed name is given; make transform_obs return "
                            r"one value per listed name", id="transform"),
])
def test_a_teacher_part_that_does_not_fill_its_space_names_the_cause(mgr, teacher, text):
    """Raised by reset itself, so RLlib's checker shows it in place of only
    the space and an array too short for it."""
    from tarvelion_core.agent.skill.skill import ProgrammedSkill, SkillGroup
    from drill_fixtures import PushController

    skill = Skill("balance", teacher)
    env = make_env(mgr, teacher=teacher, skill=skill,
                   skill_groups=[SkillGroup(ProgrammedSkill("helper", PushController), skill)])
    with pytest.raises(ValueError, match=text):
        env.reset()
    with pytest.raises(ValueError, match=text[1:].rstrip("$")):
        check_env(env)


def test_a_name_given_at_reset_and_missing_at_a_step_is_named_by_the_step(mgr):
    class FirstOnly(Tilt):
        def perceive(self, sensor_space):
            self.calls = getattr(self, "calls", 0) + 1
            return super().perceive(sensor_space) if self.calls <= 2 else {}

    class Tilted(CartTeacher):
        def filtered_observation_space(self):
            return ["tilt", "pole_angle"]

    env = make_env(mgr, teacher=Tilted, perceptors=[FirstOnly()])
    env.reset()  # two pipeline runs: the teacher's mapping, then its part
    with pytest.raises(ValueError, match=r"gives: \['tilt'\], so its part of the observation has 1 value where"):
        env.step(0)


def test_construction_wires_client_skill_and_telemetry(mgr, rec):
    sim_id = mgr.create()
    record = settings(first_scenario=Scenario("easy"))
    env = EnvTarvelion("run-1", mgr, sim_id, record)
    assert env.sim_address == mgr.sim_get_address(sim_id)
    assert record.skill.get_action_space() is env.action_space
    assert env.action_space_info() is env.action_space
    assert env.get_task() == Scenario("easy") and env.client.scenario == Scenario("easy")
    assert rec.enabled == [dict(run_id="run-1", moniker_mqtt="mqtt://user:hunter2@broker",
                                topic="topic-secret", source="sdk-rollout-worker-env-tarvelion")]
    assert (env.episode_number, env.success_counter, env.prev_teacher_obs, env.render_mode) == (0, 0, None, None)


@pytest.mark.parametrize("address, text", [(None, "sim_address is required: None"),
                                           ("", "sim_address is required: ")])
def test_missing_address_is_refused(address, text):
    class Mgr:
        def sim_get_address(self, sim_id):
            return address

    with pytest.raises(Exception) as err:
        EnvTarvelion("run-1", Mgr(), 7, settings())
    assert str(err.value) == text


def test_missing_id_error_hides_the_secrets(mgr, scripted):
    with pytest.raises(Exception) as err:
        make_env(mgr, id=None, env_init=SECRET_INIT)
    text = str(err.value)
    assert text.startswith("gym_settings_tarvelion.id is required: ")
    assert "id=None" in text and "env_init='<redacted>'" in text
    assert "historian_moniker='<redacted>'" in text and "historian_topic='<redacted>'" in text
    for secret in ("s3cr3t-init", "hunter2", "topic-secret"):
        assert secret not in text
    assert scripted == []  # refused before any client was made


def test_multidiscrete_action_space_is_refused(mgr, scripted, monkeypatch):
    def make(*args):
        c = ScriptedClient(*args)
        c.action_space = spaces.MultiDiscrete([3, 2])
        scripted.append(c)
        return c

    monkeypatch.setattr(drill_gym, "client_make", make)
    with pytest.raises(Exception, match="MultiDiscrete action spaces are not supported"):
        make_env(mgr)
    assert scripted[0].calls[-1] == ("close",)


# ---- episode loop ----------------------------------------------------------------


def test_step_and_reset_build_the_same_teacher_part(mgr, scripted):
    env = make_env(mgr, teacher=SubsetTeacher, perceptors=[Tilt()])
    raw = scripted[0].obs  # cart_position, cart_velocity, pole_angle, pole_angular_velocity
    expected = [raw[2], raw[2] * 100.0, raw[1]]
    reset_obs, info = env.reset()
    assert info == {"reset": True}
    step_obs = env.step(1)[0]
    # The values of the listed keys, in the teacher processor's key order.
    np.testing.assert_allclose(sorted(reset_obs["observation"][0]), sorted(expected), rtol=1e-6)
    np.testing.assert_allclose(step_obs["observation"][0], reset_obs["observation"][0])
    assert env.prev_teacher_obs == {"pole_angle": raw[2], "tilt": raw[2] * 100.0, "cart_velocity": raw[1]}


class Verdicts(CartTeacher):
    """Success and termination verdicts read from the class (set per case)."""
    success = False
    done = False

    def compute_success_criteria(self, obs, action):
        return type(self).success

    def compute_termination(self, obs, action):
        return type(self).done


# success, done, sim terminated, sim truncated, counter before -> terminated, truncated, counter after
VERDICT_CASES = [
    (False, False, False, False, 0, False, False, 0),
    (True, False, False, False, 0, True, False, 1),
    (True, True, False, False, 2, True, True, 3),
    (False, True, False, False, 0, True, True, 0),
    (False, True, False, False, 5, True, True, 4),
    (False, False, True, False, 3, True, False, 3),
    (False, False, False, True, 3, False, True, 3),   # the simulator's time limit ends the episode
    (1, [], np.bool_(False), 0, 0, True, False, 1),   # truthy verdict objects still give booleans
]


@pytest.mark.parametrize("success, done, sim_term, sim_trunc, before, terminated, truncated, after", VERDICT_CASES)
def test_step_verdicts_counter_and_five_tuple(mgr, scripted, monkeypatch, success, done, sim_term, sim_trunc,
                                              before, terminated, truncated, after):
    monkeypatch.setattr(Verdicts, "success", success)
    monkeypatch.setattr(Verdicts, "done", done)
    env = make_env(mgr, teacher=Verdicts)
    env.reset()
    env.success_counter = before
    scripted[0].step_result = (0.5, sim_term, sim_trunc, {"k": 1})
    result = env.step(np.int64(1))
    assert len(result) == 5
    obs, reward, got_terminated, got_truncated, info = result
    assert (got_terminated, got_truncated) == (terminated, truncated)
    assert type(got_terminated) is bool and type(got_truncated) is bool
    assert (reward, info, env.get_success_rate()) == (0.5, {"k": 1}, after)


def test_success_counter_accessors(mgr, scripted, monkeypatch):
    env = make_env(mgr, teacher=Verdicts)
    env.reset()
    monkeypatch.setattr(Verdicts, "success", True)
    for _ in range(3):
        env.step(0)
    monkeypatch.setattr(Verdicts, "success", False)
    monkeypatch.setattr(Verdicts, "done", True)
    env.step(0)
    assert env.get_success_rate() == 2
    assert env.reset_success_rate() is None and env.get_success_rate() == 0


class ActionTeacher(CartTeacher):
    def transform_action(self, obs, action):
        return action


@pytest.mark.parametrize("action, sent", [
    (3, [3]),
    ((1, 2), [(1, 2)]),
    ([3], [3]),
])
def test_transformed_action_reaches_the_simulator_as_a_list(mgr, scripted, action, sent):
    env = make_env(mgr, teacher=ActionTeacher)
    env.reset()
    env.step(action)
    assert scripted[0].calls[-1] == ("step", sent)


def test_array_action_is_sent_unchanged(mgr, scripted):
    env = make_env(mgr, teacher=ActionTeacher)
    env.reset()
    action = np.array([1])
    env.step(action)
    assert scripted[0].calls[-1][1] is action


@pytest.mark.parametrize("reset_result, step_result, error", [
    ((1, 2, 3), None, "too many values to unpack \\(expected 2\\)"),
    (None, (1.0, False, False), "not enough values to unpack \\(expected 5, got 4\\)"),
])
def test_malformed_simulator_results_raise_unpacking_errors(mgr, scripted, monkeypatch, reset_result, step_result,
                                                            error):
    env = make_env(mgr)
    client = scripted[0]
    if reset_result is not None:
        monkeypatch.setattr(client, "reset", lambda: reset_result)
        with pytest.raises(ValueError, match=error):
            env.reset()
    else:
        env.reset()
        client.step_result = step_result
        with pytest.raises(ValueError, match=error):
            env.step(0)


def test_record_order_and_contents_of_reset_and_step(mgr, scripted, rec):
    env = make_env(mgr, teacher=MaskingCartTeacher)
    rec.records.clear()
    obs, _ = env.reset()
    assert rec.subs() == [("teacher", "reset"), ("teacher", "process-obs"), ("teacher", "process-obs"),
                          ("teacher", "compute-action-mask"), ("base-skill-env", "reset")]
    data = rec.records[-1][2]
    assert list(data) == ["processed_obs", "episode_number", "skill"]
    assert data["processed_obs"] is obs and data["episode_number"] == 0 and data["skill"] == "balance"
    rec.records.clear()
    obs, _, terminated, _, _ = env.step(0)
    assert rec.subs() == [("teacher", "transform-action"), ("teacher", "process-obs"),
                          ("teacher", "compute-reward"), ("teacher", "compute-success-criteria"),
                          ("teacher", "compute-termination"), ("teacher", "process-obs"),
                          ("teacher", "compute-action-mask"), ("base-skill-env", "step")]
    data = rec.records[-1][2]
    assert list(data) == ["episode_number", "skill", "obs_raw", "obs_transformed", "obs_processed", "is_success",
                          "is_done", "is_terminated"]
    assert data["episode_number"] == 1 and data["obs_processed"] is obs
    assert data["obs_transformed"] is env.prev_teacher_obs and data["is_terminated"] is terminated


# ---- tasks, scenarios, rendering --------------------------------------------------


@pytest.mark.parametrize("call, arg, stored, sent, result", [
    ("set_scenario", None, "old", False, None),
    ("set_scenario", {}, "old", False, None),
    ("set_scenario", 0, "old", False, None),
    ("set_scenario", Scenario("hard"), Scenario("hard"), True, "scenario-set"),
    ("set_task", None, None, True, "scenario-set"),
    ("set_task", Scenario("hard"), Scenario("hard"), True, "scenario-set"),
])
def test_scenarios_and_tasks(mgr, scripted, call, arg, stored, sent, result):
    env = make_env(mgr)
    env.current_scenario = "old"
    client = scripted[0]
    client.calls.clear()
    assert getattr(env, call)(arg) == result
    assert env.get_task() == stored and env.get_scenario() == stored
    assert client.calls == ([("set_scenario", arg)] if sent else [])


def test_first_scenario_of_none_sends_nothing(mgr, scripted):
    env = make_env(mgr)
    assert env.get_task() is None and env.get_scenario() is None
    assert ("set_scenario", None) not in scripted[0].calls


def test_forwarding_operations(mgr, scripted):
    env = make_env(mgr)
    client = scripted[0]
    assert env.set_render_mode("") is None and env.render_mode == ""
    assert env.render() == "frame" and env.state() == "state" and env.action_space_sample() == 1
    fn = lambda obs, r: r  # noqa: E731
    env.set_reward(fn)
    assert client.calls[-3:] == [("set_render_mode", ""), ("get_render",), ("set_reward_func", fn)]


def test_render_gives_rgb_frames_from_a_real_simulator(mgr):
    env = make_env(mgr)
    env.set_render_mode("rgb_array")
    env.reset()
    frame = env.render()
    assert frame.dtype == np.uint8 and frame.ndim == 3 and frame.shape[2] == 3
    env.close()


# ---- close and pickling ---------------------------------------------------------


def test_close_twice_releases_client_once_and_detaches_the_simulator(mgr, scripted):
    env = make_env(mgr)
    client = scripted[0]
    env.close()
    env.close()
    assert client.calls.count(("close",)) == 1
    assert mgr.get_status_history(env.sim_id)[-2:] == ["SIM_STARTED", "SIM_STARTED"]
    with pytest.raises(RuntimeError, match="the environment is closed"):
        env.reset()


def test_failed_client_close_still_gives_the_simulator_back(mgr, scripted):
    env = make_env(mgr)
    mgr.set_sim_status(env.sim_id, SimStatus.SIM_CLIENT_CONNECTED)
    scripted[0].fail_close = True
    with pytest.raises(ConnectionError, match="simulator gone"):
        env.close()
    assert mgr.get_status(env.sim_id) is SimStatus.SIM_STARTED
    env.close()  # nothing left to close: only the status again
    assert scripted[0].calls.count(("close",)) == 1


def test_pickled_state_leaves_live_objects_out_and_unpickling_rebuilds_them(mgr, scripted):
    env = make_env(mgr, first_scenario=Scenario("easy"))
    env.reset()
    env.success_counter = 4
    state = env.__getstate__()
    assert not {"client", "coach_lens", "skill_group_skill_processor"} & set(state)
    assert env.client is scripted[0]  # the pickled instance keeps its client
    copy = pickle.loads(pickle.dumps(env))
    assert len(scripted) == 2 and copy.client is scripted[1]
    assert scripted[1].made_with[3] == env.sim_address and copy.sim_id == env.sim_id
    assert scripted[1].calls == [("init",)]  # no scenario or render mode sent again
    assert copy.coach_lens is not env.coach_lens and copy.skill_group_skill_processor == []
    assert (copy.success_counter, copy.get_task()) == (4, Scenario("easy"))
    assert copy.observation_space == env.observation_space


UNPICKLE_AND_STEP = """
import pickle, sys
sys.path.insert(0, sys.argv[1])
env = pickle.loads(sys.stdin.buffer.read())
obs, _ = env.reset()
obs, reward, terminated, truncated, _ = env.step(0)
print(env.client.address, env.sim_id, env.get_success_rate(), env.observation_space.contains(obs), reward)
"""


def test_unpickled_in_a_fresh_process_it_reconnects_and_steps_on(mgr):
    env = make_env(mgr, teacher=MaskingCartTeacher)
    env.reset()
    env.step(0)
    env.success_counter = 2
    blob = pickle.dumps(env)
    out = subprocess.run([sys.executable, "-c", UNPICKLE_AND_STEP, HERE], input=blob, capture_output=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    assert out.stdout.decode().split()[-5:] == [env.sim_address, str(env.sim_id), "2", "True", "1.0"]


# ---- feeding skills -----------------------------------------------------------

from tarvelion_core.agent.skill.skill import ProgrammedSkill, SkillGroup  # noqa: E402
from drill_fixtures import FedCartTeacher, FedPendulumTeacher, PushController, TorqueController  # noqa: E402

FEEDING_CASES = {
    "discrete": dict(env_init="CartPole-v1", teacher=FedCartTeacher, sensors=CARTPOLE_SENSOR_NAMES,
                     controller=PushController),
    "box": dict(env_init={"gym_id": "Pendulum-v1"}, teacher=FedPendulumTeacher, sensors=PENDULUM_SENSOR_NAMES,
                controller=TorqueController),
}


def fed_env(mgr, case, feeders=1):
    c = FEEDING_CASES[case]
    skill = Skill("balance", c["teacher"])
    groups = [SkillGroup(ProgrammedSkill("helper%d" % i, c["controller"]), skill) for i in range(feeders)]
    groups.insert(0, SkillGroup(ProgrammedSkill("elsewhere", c["controller"]), Skill("other", c["teacher"])))
    return EnvTarvelion("run-1", mgr, mgr.create(),
                        settings(env_init=c["env_init"], teacher=c["teacher"], sensors=c["sensors"], skill=skill,
                                 skill_groups=groups))


@pytest.mark.parametrize("case", ["discrete", "box"])
def test_feeding_skill_entries_are_values_of_their_declared_spaces(mgr, case):
    env = fed_env(mgr, case)
    check_env(env)
    declared = env.observation_space["observation"].spaces
    assert len(declared) == 2 and len(env.skill_group_skill_processor) == 1
    # A programmed feeding skill acts in the simulator's action space.
    if case == "discrete":
        assert declared[1] == env.action_space
    else:
        assert declared[1] == spaces.Box(-np.inf, np.inf, env.action_space.shape, np.float32)
    obs, _ = env.reset()
    for _ in range(3):
        obs = env.step(env.action_space.sample())[0]
        fed = obs["observation"][1]
        assert declared[1].contains(fed)
        assert type(fed) is int if case == "discrete" else fed.dtype == np.float32
        assert env.prev_teacher_obs["helper0"] is not None


def test_each_feeding_skill_is_asked_once_per_reset_and_step(mgr, monkeypatch):
    monkeypatch.setattr(PushController, "calls", 0)
    env = fed_env(mgr, "discrete")
    env.reset()
    env.step(0)
    env.step(1)
    assert PushController.calls == 3


def test_pickling_keeps_exactly_the_feeding_runners(mgr):
    env = fed_env(mgr, "box", feeders=2)
    copy = pickle.loads(pickle.dumps(env))
    assert len(copy.skill_group_skill_processor) == 2
    assert copy.skill_group_skill_processor[0] is not env.skill_group_skill_processor[0]
    assert copy.observation_space == env.observation_space
    copy.reset()
    assert len(copy.step(copy.action_space.sample())[0]["observation"]) == 3


# A feeding runner list that user code grows while a reset walks it (in a
# runner's get_skill_name, in the teacher mapping's __setitem__): the reset
# stays within one snapshot of the runners, and the next step, which would
# have more feeding actions than declared spaces, raises. Run in a child
# process, so that a crash shows as a signal.
GROW_RUNNERS = """
import sys
sys.path.insert(0, sys.argv[1])
from tarvelion_core.sim.sim_manager import SimManager
import test_drill_gym as t


class Growing(dict):
    def __setitem__(self, key, value):
        grow()
        super().__setitem__(key, value)


def grow():
    if len(runners) == 1:
        runners.extend([runners[0]] * 3)


for grown_by in ("get_skill_name", "mapping"):
    env = t.fed_env(SimManager(), "discrete")
    runners = env.skill_group_skill_processor
    if grown_by == "get_skill_name":
        runners[0].get_skill_name = lambda: (grow(), "helper0")[1]
    else:
        # the mapping the feeding actions are entered into
        filtered = env.coach_lens.obs_to_filtered_latent_space
        env.coach_lens.obs_to_filtered_latent_space = lambda obs: Growing(filtered(obs))
    obs, _ = env.reset()
    print(grown_by, env.observation_space.contains(obs), sorted(env.prev_teacher_obs), len(runners))
    try:
        env.step(0)
    except ValueError as e:
        print("ValueError:", e)
"""


def test_runner_list_growing_inside_the_walk_raises_instead_of_crashing():
    out = subprocess.run([sys.executable, "-c", GROW_RUNNERS, HERE], capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    assert out.stdout.decode().splitlines()[-4:] == [
        "get_skill_name True ['cart_position', 'helper0', 'pole_angle'] 4",
        "ValueError: The policy takes 1 feeding entries after the teacher's, got 4 feeding actions: "
        "its skill groups differ from those it was trained with",
        "mapping True ['cart_position', 'helper0', 'pole_angle'] 4",
        "ValueError: The policy takes 1 feeding entries after the teacher's, got 4 feeding actions: "
        "its skill groups differ from those it was trained with",
    ]


def no_action_space(*args):
    client = ScriptedClient(*args)
    client.action_space = None
    return client


# The same construction in a host that runs with -O, where assertions are skipped.
NO_ACTION_SPACE_OPTIMIZED = """
import sys
sys.path.insert(0, sys.argv[1])
from tarvelion_core.sim.sim_manager import SimManager
from tarvelion_ray.env import drill_gym
import test_drill_gym as t

drill_gym.client_make = t.no_action_space
print("built, action space", t.make_env(SimManager()).action_space)
"""


def test_construction_assertions_are_skipped_under_optimize(mgr, monkeypatch):
    monkeypatch.setattr(drill_gym, "client_make", no_action_space)
    with pytest.raises(AssertionError) as err:
        make_env(mgr)
    assert str(err.value) == ""
    out = subprocess.run([sys.executable, "-O", "-c", NO_ACTION_SPACE_OPTIMIZED, HERE], capture_output=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    assert out.stdout.decode().splitlines()[-1] == "built, action space None"
