"""The runners give a restored policy, and the teacher's hooks, exactly what
the skill's or selector's training environment gave them, at every step of
whole episodes (the first after a reset included), for every kind of skill
tree: the runner's policy input is held equal to the observation that the
environment returned for the same simulator observation."""
import numpy as np
import pytest
from gymnasium import spaces

from tarvelion_core.agent.controller.controller import Controller
from tarvelion_core.agent.perceptor.perceptor import Perceptor
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import SelectorRepeatType, SkillGroup
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.grpc.client.client_config import ClientConfig
from tarvelion_core.sim.sim_manager import SimManager

from tarvelion_ray.env.chooser_exec import SelectorProcessor
from tarvelion_ray.env.chooser_gym import EnvTarvelionSelector
from tarvelion_ray.env.drill_gym import EnvTarvelion
from tarvelion_ray.env.solo_runner import BaseSkillProcessor

from runner_doubles import install, keep_raw_observations, learned, programmed, selector

SENSORS = sensors_for(CARTPOLE_SENSOR_NAMES)
REPEAT, NO_REPEAT = SelectorRepeatType.REPEAT, SelectorRepeatType.NO_REPEAT


class Tilt(Perceptor):
    """A perceptor output in Python floats (float64 once in an array)."""

    def __init__(self):
        super().__init__("tilt")

    def perceive(self, sensor_space):
        return {"tilt": float(sensor_space["pole_angle"]) * 100.0}


# ---- user classes ------------------------------------------------------------


class KeyedTeacher(Teacher):
    """Reads its observation by key in every verdict and transform, shapes
    the flat values, and forbids action 0 while the pole leans left. Every
    call of transform_action is kept on the class, so an environment and a
    runner given subclasses of it keep their calls apart."""

    keys = ("pole_angle", "tilt", "cart_velocity")
    calls = None

    def filtered_observation_space(self):
        return list(self.keys)

    def transform_obs(self, obs, action):
        if isinstance(obs, np.ndarray):
            return obs * 2.0
        return dict(obs, lean=obs["pole_angle"] > 0)

    def compute_action_mask(self, obs, action):
        # the skill environment hands it the raw simulator observation
        return np.array([obs[2] > 0, 1], dtype=np.int8)

    def transform_action(self, obs, action):
        if self.calls is not None:
            self.calls.append((dict(obs), action))
        return action

    def compute_reward(self, obs, action, sim_reward):
        return sim_reward + obs["pole_angle"]

    def compute_success_criteria(self, obs, action):
        return obs["lean"] and abs(obs["cart_velocity"]) > 1.0

    def compute_termination(self, obs, action):
        return abs(obs["pole_angle"]) > 0.15


class SelectorCoach(KeyedTeacher):
    keys = ("pole_angle", "cart_velocity", "tilt")

    def transform_obs(self, obs, action):
        return dict(obs, lean=obs["pole_angle"] > 0)

    def compute_action_mask(self, obs, action):
        # the selector's mask hook sees the teacher's mapping
        return None if obs["lean"] else np.array([1, 1, 0], dtype=np.int8)[: self.children]

    children = 3


class FeedingSelectorCoach(SelectorCoach):
    def compute_action_mask(self, obs, action):
        return None


class ChildCoach(Teacher):
    """A learned child or feeding skill: done every third step."""

    def __init__(self):
        self.steps = 0

    def filtered_observation_space(self):
        return ["pole_angle", "pole_angular_velocity"]

    def compute_success_criteria(self, obs, action):
        self.steps += 1
        return self.steps % 3 == 0

    def compute_termination(self, obs, action):
        return True


def pusher(push, done_after):
    """A programmed skill's controller: pushes `push`, done from its
    `done_after`-th action on (until its runner is reset)."""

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

        def compute_termination(self, obs, action):
            return True

    return Pusher


class Hint(Controller):
    def filtered_observation_space(self):
        return ["pole_angle"]

    def compute_action(self, obs):
        return 1 if obs["pole_angle"] > 0 else 0


def next_allowed(policy_input):
    """A selector policy that walks through its children in fixed order: the
    running child while it is the only one allowed, the next one once it is
    allowed too (the first again after the last), the first at an episode's
    free start, and the first when the masks leave none."""
    allowed = [int(i) for i in np.flatnonzero(policy_input["action_mask"])]
    if len(allowed) == 2:
        return allowed[1] if allowed[1] == allowed[0] + 1 else allowed[0]
    return allowed[0] if allowed else 0


def cartpole_action(policy_input):
    """A skill policy that pushes towards the lean, within its mask."""
    allowed = np.flatnonzero(policy_input.get("action_mask", np.ones(2)))
    return int(allowed[-1] if policy_input["observation"][0][0] > 0 else allowed[0])


# ---- the two sides ---------------------------------------------------------------


def record(**values):
    return ClientConfig.model_validate(dict(id="client-1", env_init="CartPole-v1", sensors=SENSORS,
                                            perceptors=[Tilt()], **values))


def assert_same_observation(got, want):
    assert list(got) == list(want)
    assert len(got["observation"]) == len(want["observation"])
    for a, b in zip(got["observation"], want["observation"]):
        assert type(a) is type(b)
        if isinstance(a, np.ndarray):
            assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)
    if "action_mask" in want:
        assert got["action_mask"].dtype == want["action_mask"].dtype == np.int8
        np.testing.assert_array_equal(got["action_mask"], want["action_mask"])


def run_alongside(env, runner, policy, episodes=3, steps=15):
    """Drives the environment with what the runner's policy picks, for whole
    episodes (runner and environment reset together), and holds the runner's
    policy input equal to the environment's observation at every step.
    Returns the observations compared."""
    raw = keep_raw_observations(env)
    compared = []
    for episode in range(episodes):
        obs, _ = env.reset(seed=episode + 1)
        runner.reset()
        for _ in range(steps):
            runner.compute_single_action(raw[-1])
            assert_same_observation(policy().inputs[-1], obs)
            assert env.observation_space.contains(obs)
            compared.append(obs)
            obs, _, terminated, truncated, _ = env.step(policy().outputs[-1])
            if terminated or truncated:
                break
    return compared


@pytest.fixture
def doubles(monkeypatch):
    return install(monkeypatch)


def recording(cls):
    return type(cls.__name__, (cls,), {"calls": []})


# ---- skills ---------------------------------------------------------------------


FEEDERS = {
    "none": lambda skill: [],
    # a programmed skill and a learned one
    "fed": lambda skill: [SkillGroup(programmed("hint", Hint), skill),
                          SkillGroup(learned("helper", ChildCoach, action_space=spaces.Discrete(2)), skill)],
    # a Discrete feeding space that starts at 1
    "start-1": lambda skill: [SkillGroup(learned("ranked", ChildCoach, action_space=spaces.Discrete(2, start=1)),
                                         skill)],
    # a learned selector over a learned and a programmed child feeds its choice
    "selector-fed": lambda skill: [SkillGroup(
        selector("feedsel", FeedingSelectorCoach, [learned("walker", ChildCoach, action_space=spaces.Discrete(2)),
                                            programmed("left", pusher(0, 2)), programmed("right", pusher(1, 3))],
                 fixed_order=True), skill)],
}


@pytest.mark.parametrize("feeders", list(FEEDERS))
def test_a_learned_skill_gets_its_training_input(doubles, feeders):
    """The host's skill object carries no action space: the mask, the feeding
    values and the teacher's view come from what the policy trained on."""
    log, policies = doubles
    policies.script = {"balance": (cartpole_action,), "helper": (1, 0, 0), "ranked": (1, 2, 2, 1),
                       "walker": (0, 1), "feedsel": (next_allowed,)}
    env_coach, run_coach = recording(KeyedTeacher), recording(KeyedTeacher)
    trained = learned("balance", env_coach, action_space=None)
    mgr = SimManager()
    env = EnvTarvelion("run-1", mgr, mgr.create(),
                       record(skill=trained, teacher_cls=env_coach, skill_groups=FEEDERS[feeders](trained)))
    policies.trained_on["balance"] = env.observation_space
    host_skill = learned("balance", run_coach, action_space=None)
    runner = BaseSkillProcessor(host_skill, SENSORS, [Tilt()], FEEDERS[feeders](host_skill))

    compared = run_alongside(env, runner, lambda: policies["balance"])

    assert any(list(o["action_mask"]) == [0, 1] for o in compared), "the teacher's mask was in force"
    if feeders == "start-1":
        assert {o["observation"][1] for o in compared} == {1, 2}
    if feeders == "selector-fed":
        assert len({o["observation"][1] for o in compared}) > 1, "the feeding selector moved on"
    # transform_action saw the same mappings, with the feeding actions, and the same actions
    assert run_coach.calls == env_coach.calls[: len(run_coach.calls)] and len(run_coach.calls) >= 10
    names = {"fed": {"hint", "helper"}, "start-1": {"ranked"}, "selector-fed": {"feedsel"}, "none": set()}[feeders]
    assert all(names <= set(obs) for obs, _ in run_coach.calls)


# ---- selectors ------------------------------------------------------------------


def children():
    return [learned("walker", ChildCoach, action_space=spaces.Discrete(2)), programmed("left", pusher(0, 2)),
            programmed("right", pusher(1, 3))]


@pytest.mark.parametrize("repeat", [REPEAT, NO_REPEAT])
@pytest.mark.parametrize("feeding", ["none", "selector-fed"])
def test_a_learned_selector_gets_its_training_input(doubles, repeat, feeding):
    """Fixed order over learned and programmed children: the mask follows the
    environment's rule, an episode's first choice is free, and a selector
    that feeds it gives its choice."""
    log, policies = doubles
    policies.script = {"picker": (next_allowed,), "walker": (0, 1), "feedsel": (next_allowed,)}
    env_coach, run_coach = recording(SelectorCoach), recording(SelectorCoach)

    def feeders(skill):
        if feeding == "none":
            return []
        return [SkillGroup(selector("feedsel", FeedingSelectorCoach, children(), fixed_order=True, repeat=repeat), skill)]

    env_picker = selector("picker", env_coach, children(), fixed_order=True, repeat=repeat)
    mgr = SimManager()
    env = EnvTarvelionSelector("run-1", mgr, mgr.create(), record(
        skill=env_picker, teacher_cls=env_coach, skill_groups=feeders(env_picker),
        child_agent_id_skill_map={c.get_name(): c for c in env_picker.get_children_skills()}))
    policies.trained_on["picker"] = env.observation_space
    host_picker = selector("picker", run_coach, children(), fixed_order=True, repeat=repeat)
    runner = SelectorProcessor(host_picker, host_picker.get_children_skills(), SENSORS, [Tilt()],
                               feeders(host_picker))

    compared = run_alongside(env, runner, lambda: policies["picker"], episodes=3, steps=12)

    assert len({tuple(o["action_mask"]) for o in compared}) >= 3, "masks of the fixed order and the teacher"
    assert run_coach.calls == env_coach.calls[: len(run_coach.calls)] and len(run_coach.calls) >= 10


def test_a_selector_deep_in_a_tree_runs_as_in_training(doubles):
    """A learned selector under a learned selector: each level's policy gets
    the input its own training environment gave it."""
    log, policies = doubles
    policies.script = {"picker": (next_allowed,), "top": (1, 0, 1, 1), "walker": (0, 1)}
    inner = selector("picker", SelectorCoach, children(), fixed_order=True)
    mgr = SimManager()
    env = EnvTarvelionSelector("run-1", mgr, mgr.create(), record(
        skill=inner, teacher_cls=SelectorCoach, skill_groups=[],
        child_agent_id_skill_map={c.get_name(): c for c in inner.get_children_skills()}))
    policies.trained_on["picker"] = env.observation_space
    raw = keep_raw_observations(env)

    top = selector("top", recording(SelectorCoach), [programmed("idle", pusher(0, 1)),
                                                   selector("picker", SelectorCoach, children(), fixed_order=True)])
    top.teacher_cls.children = 2
    runner = SelectorProcessor(top, top.get_children_skills(), SENSORS, [Tilt()], [])
    inner_runner = runner.child_skill_processors["picker"]

    # Whenever the top chooses "picker", the inner policy's input is what the
    # inner selector's own environment gives for the same observations.
    obs, _ = env.reset(seed=4)
    runner.reset()
    for _ in range(8):
        before = len(policies["picker"].inputs)
        runner.compute_single_action(raw[-1])
        if len(policies["picker"].inputs) == before:
            continue  # the top chose its programmed child
        assert_same_observation(policies["picker"].inputs[-1], obs)
        obs, _, terminated, truncated, _ = env.step(policies["picker"].outputs[-1])
        if terminated or truncated:
            break
    assert len(policies["picker"].inputs) >= 3 and inner_runner.prev_selector_action in (0, 1, 2)
