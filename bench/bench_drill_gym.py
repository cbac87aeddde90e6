"""Cost of one EnvTarvelion.step on a stand-in CartPole, side by side with
the bare simulator client's step and with a plain pure-Python environment of
the same observation layout (checked equal first).

Run: python bench/bench_drill_gym.py   (medians of interleaved runs, microseconds)

The bridge's own share is the environment's step minus the simulator's step
minus the time spent in the teacher's hooks (user code).
"""
import statistics
import time

import numpy as np

from tarvelion_core.agent.scenario.scenario import Scenario
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill.skill import Skill
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.grpc.client import client as client_mod
from tarvelion_core.grpc.client.client_config import ClientConfig
from tarvelion_core.sim.sim_manager import SimManager
from tarvelion_core.utils import grpc as grpc_util

from tarvelion_ray.env import coach_lens, drill_gym
from tarvelion_ray.env.drill_gym import EnvTarvelion

import bench_fixtures as fx

SEED = 11
ROUNDS = 15
STEPS_PER_ROUND = 400


class Trivial(Teacher):
    def filtered_observation_space(self):
        return list(CARTPOLE_SENSOR_NAMES)


class DropHistorian:
    """Drops every record: the bench measures the bridge, not the transport."""

    def enable(self, **kwargs):
        pass

    def sink(self, category=None, category_sub=None, data=None):
        pass


class PythonTwin:
    """What a user would write by hand: the same step, records and layout."""

    def __init__(self, client, teacher_cls, sensors, historian, skill_name):
        self.client = client
        self.teacher_cls = teacher_cls
        self.teacher = teacher_cls()
        self.sensor_names = [s.name for s in sensors]
        self.historian = historian
        self.skill_name = skill_name
        self.action_space = client.action_space
        self.success_counter = 0
        self.episode_number = 0
        self.prev_teacher_obs = None

    def _filtered(self, obs):
        keys = self.teacher.filtered_observation_space()
        sensor_space = {name: obs[i] for i, name in enumerate(self.sensor_names) if i < len(obs)}
        filtered = {k: v for k, v in sensor_space.items() if k in keys}
        self.historian.sink(category="teacher", category_sub="process-obs", data={"obs_filtered": filtered})
        return filtered

    def _hook(self, sub, key, fn, obs, action, *more):
        result = fn(obs, action, *more)
        self.historian.sink(category="teacher", category_sub=sub, data={key: result, "obs": obs, "raw_action": action})
        return result

    def _observation(self, raw):
        teacher_part = self.teacher.transform_obs(np.array(list(self._filtered(raw).values())), None)
        # The declared Box's element type.
        teacher_part = np.asarray(teacher_part, np.float32)
        mask = self._hook("compute-action-mask", "action_mask", self.teacher.compute_action_mask, raw, None)
        mask = np.ones(self.action_space.n, np.int8) if mask is None else np.asarray(mask, np.int8)
        return {"observation": (teacher_part,), "action_mask": mask}

    def reset(self):
        self.historian.sink(category="teacher", category_sub="reset", data={"reset": self.teacher_cls.__name__})
        self.teacher = self.teacher_cls()
        obs, info = grpc_util.run(self.client.reset)
        self.prev_teacher_obs = self.teacher.transform_obs(self._filtered(obs), None)
        processed = self._observation(obs)
        self.historian.sink(category="base-skill-env", category_sub="reset",
                            data={"processed_obs": processed, "episode_number": self.episode_number,
                                  "skill": self.skill_name})
        self.episode_number += 1
        return processed, info

    def step(self, action):
        sent = self._hook("transform-action", "action", self.teacher.transform_action, self.prev_teacher_obs, action)
        if not isinstance(sent, (list, np.ndarray)):
            sent = [sent]
        obs, sim_reward, sim_terminated, sim_truncated, info = grpc_util.run(self.client.step, sent)
        transformed = self.teacher.transform_obs(self._filtered(obs), None)
        self.prev_teacher_obs = transformed
        reward = self._hook("compute-reward", "reward", self.teacher.compute_reward, transformed, action, sim_reward)
        success = self._hook("compute-success-criteria", "success", self.teacher.compute_success_criteria,
                             transformed, action)
        done = self._hook("compute-termination", "success", self.teacher.compute_termination, transformed, action)
        if success:
            self.success_counter += 1
        elif done:
            self.success_counter = max(self.success_counter - 1, 0)
        terminated = bool(done or success or sim_terminated)
        truncated = bool(done or sim_truncated)
        processed = self._observation(obs)
        self.historian.sink(category="base-skill-env", category_sub="step",
                            data={"episode_number": self.episode_number, "skill": self.skill_name, "obs_raw": obs,
                                  "obs_transformed": transformed, "obs_processed": processed, "is_success": success,
                                  "is_done": done, "is_terminated": terminated})
        return processed, reward, terminated, truncated, info


def make_bridge(mgr):
    record = ClientConfig.model_validate(dict(
        id="bench", env_init="CartPole-v1", skill=Skill("balance", Trivial), teacher_cls=Trivial,
        sensors=sensors_for(CARTPOLE_SENSOR_NAMES), first_scenario=Scenario("bench", seed=SEED)))
    return EnvTarvelion("bench", mgr, mgr.create(), record)


def make_twin(historian):
    c = client_mod.make("bench", 0, "bench", "inproc://twin", "CartPole-v1")
    c.init()
    c.set_scenario(Scenario("bench", seed=SEED))
    return PythonTwin(c, Trivial, sensors_for(CARTPOLE_SENSOR_NAMES), historian, "balance")


def make_bare():
    c = client_mod.make("bench", 0, "bench", "inproc://bare", "CartPole-v1")
    c.init()
    c.set_scenario(Scenario("bench", seed=SEED))
    return c


def time_env_steps(env, actions):
    """Durations of env.step alone (resets between episodes not counted)."""
    out = []
    clock = time.perf_counter_ns
    for action in actions:
        t0 = clock()
        result = env.step(action)
        out.append(clock() - t0)
        if result[2] or result[3]:
            env.reset()
    return out


def time_bare_steps(client, actions):
    out = []
    clock = time.perf_counter_ns
    for action in actions:
        t0 = clock()
        result = client.step([action])
        out.append(clock() - t0)
        if result[2] or result[3]:
            client.reset()
    return out


def time_hooks(teacher, actions):
    """The user hooks one step of the bridge calls, with the same arguments."""
    obs = {name: 0.1 for name in CARTPOLE_SENSOR_NAMES}
    raw = np.zeros(4, np.float32)
    flat = np.zeros(4)
    out = []
    clock = time.perf_counter_ns
    for action in actions:
        t0 = clock()
        teacher.transform_action(obs, action)
        teacher.filtered_observation_space()
        teacher.transform_obs(obs, None)
        teacher.compute_reward(obs, action, 1.0)
        teacher.compute_success_criteria(obs, action)
        teacher.compute_termination(obs, action)
        teacher.filtered_observation_space()
        teacher.transform_obs(flat, None)
        teacher.compute_action_mask(raw, None)
        out.append(clock() - t0)
    return out


def main():
    historian = DropHistorian()
    drill_gym.telemetry_historian = historian
    coach_lens.telemetry_historian = historian
    mgr = SimManager()

    fx.assert_same_episodes(make_bridge(mgr), make_twin(historian))
    print("checked equal: EnvTarvelion and the Python twin give the same observations, rewards and flags")

    bridge, twin, bare = make_bridge(mgr), make_twin(historian), make_bare()
    bridge.reset()
    twin.reset()
    bare.reset()
    teacher = Trivial()
    rng = np.random.default_rng(1)
    times = {"bare client step": [], "EnvTarvelion.step": [], "Python twin step": [], "teacher hooks": []}
    for _ in range(ROUNDS):
        actions = [int(a) for a in rng.integers(2, size=STEPS_PER_ROUND)]
        times["bare client step"] += time_bare_steps(bare, actions)
        times["EnvTarvelion.step"] += time_env_steps(bridge, actions)
        times["Python twin step"] += time_env_steps(twin, actions)
        times["teacher hooks"] += time_hooks(teacher, actions)

    med = {k: statistics.median(v) / 1000.0 for k, v in times.items()}
    print(f"{'':28s} {'median us':>10s}")
    for name, value in med.items():
        print(f"{name:28s} {value:10.2f}")
    bridge_share = med["EnvTarvelion.step"] - med["bare client step"] - med["teacher hooks"]
    twin_share = med["Python twin step"] - med["bare client step"] - med["teacher hooks"]
    print(f"{'bridge own share':28s} {bridge_share:10.2f}")
    print(f"{'Python twin own share':28s} {twin_share:10.2f}")
    print(f"ratio Python twin / EnvTarvelion (whole step): {med['Python twin step'] / med['EnvTarvelion.step']:.2f}x")
    print(f"ratio Python twin / EnvTarvelion (own share):  {twin_share / bridge_share:.2f}x")


if __name__ == "__main__":
    main()
