"""Teacher, settings and the hand-written Python environment shared by the
throughput bench; shipped to Ray's workers by value, so it imports only
what every worker has installed."""
import gymnasium
import numpy as np
from gymnasium import spaces

from tarvelion_core.agent.scenario.scenario import Scenario
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill.skill import Skill
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.grpc.client import client as client_mod

SEED = 11


class AllSensors(Teacher):
    """Trivial hooks, all four sensors."""

    def filtered_observation_space(self):
        return list(CARTPOLE_SENSOR_NAMES)


def skill_entry():
    return dict(skill=Skill("balance", AllSensors), id="bench", env_init="CartPole-v1", teacher_cls=AllSensors,
                first_scenario=Scenario("bench", seed=SEED), sensors=sensors_for(CARTPOLE_SENSOR_NAMES),
                perceptors=[], skill_groups=[])


def observation_space():
    # A plain mapping: gymnasium sorts its keys, as the bridge declares them.
    return spaces.Dict({
        "observation": spaces.Tuple((spaces.Box(-np.inf, np.inf, (4,), np.float32),)),
        "action_mask": spaces.Box(0, 1, (2,), np.int8),
    })


class PythonLayoutEnv(gymnasium.Env):
    """What a user would write by hand to give RLlib the same observation
    layout from the same simulator client: no teacher, no telemetry."""

    def __init__(self, config=None):
        self.client = client_mod.make("bench", 0, "bench-py", "inproc://bench-py", "CartPole-v1")
        self.client.init()
        self.client.set_scenario(Scenario("bench", seed=SEED))
        self.action_space = self.client.action_space
        self.observation_space = observation_space()
        self._ones = np.ones(self.action_space.n, np.int8)

    def _obs(self, raw):
        return {"observation": (np.asarray(raw, np.float32),), "action_mask": self._ones.copy()}

    def reset(self, *, seed=None, options=None):
        obs, info = self.client.reset()
        return self._obs(obs), info

    def step(self, action):
        obs, reward, terminated, truncated, info = self.client.step([action])
        return self._obs(obs), reward, bool(terminated), bool(truncated), info


def assert_same_episodes(bridge, other, steps=300):
    """Both environments give the same observation layout, values and dtypes,
    rewards and flags, step for step under the same random actions."""
    rng = np.random.default_rng(0)
    a, _ = bridge.reset()
    b, _ = other.reset()
    for i in range(steps):
        assert list(a) == list(b)
        np.testing.assert_array_equal(a["observation"][0], b["observation"][0])
        assert a["observation"][0].dtype == b["observation"][0].dtype
        np.testing.assert_array_equal(a["action_mask"], b["action_mask"])
        assert a["action_mask"].dtype == b["action_mask"].dtype
        action = int(rng.integers(2))
        ra, rb = bridge.step(action), other.step(action)
        assert ra[1:4] == rb[1:4], (i, ra[1:4], rb[1:4])
        a, b = ra[0], rb[0]
        if ra[2] or ra[3]:
            a, _ = bridge.reset()
            b, _ = other.reset()


def check_python_layout_env(steps=300):
    """The Python env and EnvTarvelion agree on spaces, observations,
    rewards and flags over the same seeded simulator."""
    from tarvelion_core.grpc.client.client_config import ClientConfig
    from tarvelion_core.sim.sim_manager import SimManager
    from tarvelion_ray.env.drill_gym import EnvTarvelion

    mgr = SimManager()
    bridge = EnvTarvelion("bench", mgr, mgr.create(), ClientConfig.model_validate(skill_entry()))
    mine = PythonLayoutEnv()
    assert bridge.observation_space == mine.observation_space, (bridge.observation_space, mine.observation_space)
    assert bridge.action_space == mine.action_space
    assert_same_episodes(bridge, mine, steps)
    bridge.close()


class DropHistorian:
    """Drops every record: isolates the bridge from the telemetry transport."""

    def enable(self, **kwargs):
        pass

    def sink(self, category=None, category_sub=None, data=None):
        pass


def drop_telemetry_callbacks():
    """RLlib callbacks that point each worker's environment modules at a
    historian that drops records."""
    from ray.rllib.algorithms.callbacks import DefaultCallbacks

    class DropTelemetry(DefaultCallbacks):
        def on_sub_environment_created(self, *, worker, sub_environment, env_context, env_index=None, **kwargs):
            from tarvelion_ray.env import coach_lens, drill_gym

            drop = DropHistorian()
            drill_gym.telemetry_historian = drop
            coach_lens.telemetry_historian = drop

    return DropTelemetry


def mean_step_us(env, steps=3000):
    """Mean duration of env.step in the process that holds env (resets not
    counted): a rollout worker's own view of the environment's cost."""
    import time

    env = getattr(env, "unwrapped", env)
    env.reset()
    total = 0
    for i in range(steps):
        t0 = time.perf_counter_ns()
        result = env.step(i % 2)
        total += time.perf_counter_ns() - t0
        if result[2] or result[3]:
            env.reset()
    return total / steps / 1000.0
