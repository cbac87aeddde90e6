"""Per-step cost of the selector environment, side by side in one run.

- bare simulator: the stand-in CartPole client's step through the SDK runner;
- skill env: EnvTarvelion.step with a trivial teacher (the skill environment);
- selector env: EnvTarvelionSelector.step over two programmed children;
- python twin: the same selector step written in plain Python over the same
  teacher processor, child runners and client (checked equal first).

Telemetry goes to a null sink, so the numbers are the bridge's own work.
Run: python bench/bench_chooser_gym.py   (microseconds per step, median of
interleaved rounds)
"""
import statistics
import time

import numpy as np

from tarvelion_core.agent.controller.controller import Controller
from tarvelion_core.agent.scenario.scenario import Scenario
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import ProgrammedSkill, SelectorRepeatType, SelectorSkill, Skill
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.grpc.client.client_config import ClientConfig
from tarvelion_core.sim.sim_manager import SimManager
from tarvelion_core.utils import grpc as grpc_util

from tarvelion_ray.env import chooser_gym, coach_lens
from tarvelion_ray.env.chooser_gym import EnvTarvelionSelector
from tarvelion_ray.env.drill_gym import EnvTarvelion

SENSORS = sensors_for(CARTPOLE_SENSOR_NAMES)
STEPS = 20000
ROUNDS = 20


class NullHistorian:
    def enable(self, **kwargs):
        pass

    def sink(self, category=None, category_sub=None, data=None):
        pass


def pusher(push):
    class Pusher(Controller):
        def filtered_observation_space(self):
            return ["pole_angle"]

        def compute_action(self, obs):
            return push

    return Pusher


class Coach(Teacher):
    def filtered_observation_space(self):
        return list(CARTPOLE_SENSOR_NAMES)


def settings(selector=True):
    if not selector:
        return ClientConfig.model_validate(dict(id="c", env_init="CartPole-v1", skill=Skill("s", Coach),
                                                teacher_cls=Coach, sensors=SENSORS))
    children = [ProgrammedSkill("left", pusher(0)), ProgrammedSkill("right", pusher(1))]
    skill = SelectorSkill("picker", Coach, children, fixed_order=False, repeat=SelectorRepeatType.REPEAT)
    return ClientConfig.model_validate(dict(id="c", env_init="CartPole-v1", skill=skill, teacher_cls=Coach,
                                            sensors=SENSORS, child_agent_id_skill_map={c.name: c for c in children}))


def make(cls, selector=True):
    mgr = SimManager()
    env = cls("bench", mgr, mgr.create(), settings(selector))
    env.set_scenario(Scenario("seeded", seed=0))
    return env


def py_step(env, action):
    """The selector step as one would write it in Python."""
    lens = env.base_coach_lens
    index = lens.transform_action(env.prev_teacher_obs, action)
    n = len(env.child_ids)
    if not 0 <= index < n:
        raise Exception("Child index %s is out of range: the selector has %s children" % (index, n))
    child_action = env.child_processors[env.child_ids[index]].compute_single_action(env.prev_sim_obs)
    if not isinstance(child_action, (list, np.ndarray)):
        child_action = [child_action]
    sim_obs, sim_reward, sim_terminated, sim_truncated, sim_info = grpc_util.run(env.client.step, child_action)
    env.prev_sim_obs = sim_obs
    filtered = lens.obs_to_filtered_latent_space(sim_obs)
    transformed = lens.transform_obs(filtered, None)
    env.prev_teacher_obs = transformed
    reward = lens.compute_reward(transformed, action, sim_reward)
    success = lens.compute_success_criteria(transformed, action)
    done = lens.compute_termination(transformed, action)
    if success:
        env.success_counter += 1
    elif done:
        env.success_counter = max(env.success_counter - 1, 0)
    terminated = bool(done or success or sim_terminated)
    truncated = bool(done or sim_truncated)
    if env.skill.is_fixed_order():
        selector_mask = [0] * n
        selector_mask[index] = 1
        if env.child_processors[env.child_ids[index]].is_done():
            if index + 1 < n:
                selector_mask[index + 1] = 1
            elif env.skill.is_repeat() == SelectorRepeatType.REPEAT:
                selector_mask[0] = 1
    else:
        selector_mask = [1] * n
    # The flat values in the declared Box's element type.
    obs_tuple = (np.asarray(lens.transform_sensor_space_to_obs_space(filtered), np.float32),)
    teacher_mask = lens.compute_action_mask(transformed, None)
    if teacher_mask is None:
        teacher_mask = env.no_mask
    elif np.shape(teacher_mask) != (n,):
        raise ValueError("The action mask %s has shape %s, the selector has %d children"
                         % (teacher_mask, np.shape(teacher_mask), n))
    processed = {"observation": obs_tuple,
                 "action_mask": (np.asarray(teacher_mask, dtype=np.int8) * selector_mask).astype(np.int8)}
    chooser_gym.telemetry_historian.sink(
        category="selector-skill-env", category_sub="step",
        data={"episode_number": env.episode_number, "skill": env.gym_settings_tarvelion.skill.get_name(),
              "action": child_action, "obs_raw": sim_obs, "obs_transformed": transformed,
              "obs_processed": processed, "is_success": success, "is_done": done, "is_terminated": terminated})
    return processed, reward, terminated, truncated, sim_info


def check_equal():
    bridge, twin = make(EnvTarvelionSelector), make(EnvTarvelionSelector)
    bridge.reset()
    twin.reset()
    for action in [0, 1, 1, 0, 1, 0, 0, 1] * 3:
        a = bridge.step(action)
        b = py_step(twin, action)
        assert np.array_equal(a[0]["observation"][0], b[0]["observation"][0])
        assert a[0]["action_mask"].dtype == b[0]["action_mask"].dtype
        assert np.array_equal(a[0]["action_mask"], b[0]["action_mask"])
        assert a[1:4] == b[1:4], (a[1:4], b[1:4])
        if a[2] or a[3]:
            bridge.reset()
            twin.reset()


def timed(reset, step, action, steps):
    """Durations of each step alone, in ns (resets not counted)."""
    times = []
    reset()
    for i in range(steps):
        t0 = time.perf_counter_ns()
        result = step(action(i))
        times.append(time.perf_counter_ns() - t0)
        if result[2] or result[3]:
            reset()
    return times


def main():
    null = NullHistorian()
    for module in (chooser_gym, coach_lens):
        module.telemetry_historian = null
    from tarvelion_ray.env import drill_gym, rulebook_exec

    for module in (drill_gym, rulebook_exec):
        if hasattr(module, "telemetry_historian"):
            module.telemetry_historian = null

    check_equal()

    flip = lambda i: i % 2  # noqa: E731
    sim = make(EnvTarvelionSelector).client
    skill_env = make(EnvTarvelion, selector=False)
    selector_env = make(EnvTarvelionSelector)
    twin = make(EnvTarvelionSelector)

    def twin_step(action):
        return py_step(twin, action)

    cases = [
        ("bare simulator step", lambda: grpc_util.run(sim.reset), lambda a: grpc_util.run(sim.step, [a])),
        ("EnvTarvelion.step (skill env)", skill_env.reset, skill_env.step),
        ("EnvTarvelionSelector.step", selector_env.reset, selector_env.step),
        ("python twin of the selector step", twin.reset, twin_step),
    ]
    # Interleaved rounds: load from other processes hits every case alike.
    times = {name: [] for name, _, _ in cases}
    for _ in range(ROUNDS):
        for name, reset, step in cases:
            times[name] += timed(reset, step, flip, STEPS // ROUNDS)
    rows = [(name, statistics.median(times[name]) / 1000.0) for name, _, _ in cases]
    bare = rows[0][1]
    selector = rows[2][1]
    print(f"{'case':40s} {'median us':>10s} {'x bare':>8s}")
    for name, us in rows:
        print(f"{name:40s} {us:10.2f} {us / bare:8.2f}")
    print(f"python twin / selector env: {rows[3][1] / selector:.2f}x "
          f"(bridge's own share: selector {selector - bare:.2f} us, twin {rows[3][1] - bare:.2f} us)")


if __name__ == "__main__":
    main()
