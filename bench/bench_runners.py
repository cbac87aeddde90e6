"""Per-step cost of the skill and selector runners.

Run: python bench/bench_runners.py   (trains a tiny CartPole checkpoint on a
loopback Ray first, about 10 s; prints median microseconds per step)

1. A trained CartPole skill fed by two programmed skills: one runner step
   (teacher, feeding controllers, restored policy, verdicts) beside a plain
   pure-Python twin of that step and beside the restored policy's own
   compute_single_action on the same input.
2. The runners' own work: BaseSkillProcessor and SelectorProcessor against a
   plain pure-Python twin of the same step, both over the same teacher and
   controller processors and a policy that answers at once, so only the
   runner's bookkeeping differs. Each pair is checked equal first.
"""
import os
import statistics
import sys
import tempfile
import time

import gymnasium as gym
import numpy as np
from gymnasium import spaces

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "exec"))

os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")


# ---- the pure-Python twins ------------------------------------------------------


def py_feeding_value(action, space):
    if isinstance(space, spaces.Discrete):
        values = np.asarray(action)
        if values.size != 1:
            raise ValueError("Feeding action %s is not one value of its space %s" % (action, space))
        index = int(values.item())
        if not space.start <= index < space.start + space.n:
            raise ValueError("Feeding action %s is outside its space %s" % (action, space))
        return index
    if isinstance(space, spaces.Box):
        values = np.asarray(action, dtype=np.float32)
        if values.size != int(np.prod(space.shape)):
            raise ValueError("Feeding action %s does not fit the shape %s of its space %s" % (action, space.shape, space))
        return values if values.shape == space.shape else values.reshape(space.shape)
    return action


def py_policy_observation(teacher_part, feeding_actions, feeding_spaces, teacher_mask, action_space):
    observation = [teacher_part]
    for action, space in zip(feeding_actions, feeding_spaces):
        observation.append(py_feeding_value(action, space))
    result = {"observation": tuple(observation)}
    if isinstance(action_space, int):
        n = action_space
    elif isinstance(action_space, spaces.Discrete):
        n = action_space.n
    else:
        return result
    mask = np.ones(n, dtype=np.int8) if teacher_mask is None else np.asarray(teacher_mask, dtype=np.int8)
    if mask.size != n:
        raise ValueError("The action mask %s has %d entries, the action space takes %d" % (teacher_mask, mask.size, n))
    result["action_mask"] = mask
    return result


class PySkillRunner:
    """BaseSkillProcessor's learned step, written the plain way."""

    def __init__(self, twin_of):
        self.skill = twin_of.skill
        self.processor = twin_of.processor
        self.skill_group_skill_processor = twin_of.skill_group_skill_processor
        self.skill_group_action_spaces = twin_of.skill_group_action_spaces
        self.model = twin_of.model
        self.done = False

    def compute_single_action(self, obs):
        if self.skill.is_controller():
            action = self.processor.compute_single_action(obs)
            self.done = self.processor.compute_done(obs, action)
            return action
        teacher_part = self.processor.obs_to_filtered_observation_gym_space(obs)
        teacher_mask = self.processor.compute_action_mask(obs, None)
        feeding = [runner.compute_single_action(obs) for runner in self.skill_group_skill_processor]
        prepared = py_policy_observation(teacher_part, feeding, self.skill_group_action_spaces,
                                         teacher_mask, self.skill.get_action_space())
        raw_action = self.model.compute_single_action(prepared, explore=False)[0]
        action = self.processor.transform_action(teacher_part, raw_action)
        self.done = self.processor.compute_done(teacher_part, action)
        return action


class PySelectorRunner:
    """SelectorProcessor's learned step (with the fixed-order rule), written the plain way."""

    def __init__(self, twin_of):
        from tarvelion_core.agent.skill import SelectorRepeatType

        self.repeat = SelectorRepeatType.REPEAT
        self.selector_skill = twin_of.selector_skill
        self.chooser_exec = twin_of.chooser_exec
        self.selector_model = twin_of.selector_model
        self.skill_group_skill_processor = twin_of.skill_group_skill_processor
        self.skill_group_action_spaces = twin_of.skill_group_action_spaces
        self.children_skills = twin_of.children_skills
        self.child_skill_processors = twin_of.child_skill_processors
        self.child_ids = twin_of.child_ids
        self.no_mask = twin_of.no_mask
        self.prev_selector_action = 0
        self.done = False

    def compute_single_action(self, obs):
        mapping = self.chooser_exec.obs_to_filtered_latent_space(obs)
        teacher_obs = self.chooser_exec.transform_obs(mapping, None)
        flat = self.chooser_exec.transform_sensor_space_to_obs_space(mapping)
        action_mask = self.chooser_exec.compute_action_mask(teacher_obs, None)
        if action_mask is None:
            action_mask = self.no_mask
        n = len(self.child_ids)
        selector_mask = [0] * n
        if self.selector_skill.is_fixed_order():
            p = self.prev_selector_action
            selector_mask[p] = 1
            if self.child_skill_processors[self.child_ids[p]].is_done():
                if p + 1 < n:
                    selector_mask[p + 1] = 1
                if self.selector_skill.Fis_repeat() == self.repeat:
                    selector_mask[0] = 1
                else:
                    self.done = True
        else:
            selector_mask = [1] * n
        final_mask = action_mask * selector_mask
        feeding = [runner.compute_single_action(obs) for runner in self.skill_group_skill_processor]
        policy_input = py_policy_observation(flat, feeding, self.skill_group_action_spaces, final_mask, n)
        policy_action = self.selector_model.compute_single_action(policy_input, explore=False)[0]
        action = self.chooser_exec.transform_action(teacher_obs, policy_action)
        self.prev_selector_action = action
        child = self.children_skills[action]
        return self.child_skill_processors[child.get_name()].compute_single_action(obs)


# ---- measuring ---------------------------------------------------------------------


class InstantPolicy:
    """Answers at once and keeps the last input, so twins can be compared."""

    def __init__(self, action=1):
        self.action = action
        self.last = None

    def compute_single_action(self, obs, explore=None):
        self.last = obs
        return self.action, [], {}


def observations(count=200):
    env = gym.make("CartPole-v1")
    obs, _ = env.reset(seed=0)
    seen = []
    rng = np.random.default_rng(0)
    while len(seen) < count:
        seen.append(obs)
        obs, _, terminated, truncated, _ = env.step(int(rng.integers(2)))
        if terminated or truncated:
            obs, _ = env.reset()
    return seen


def median_us(*pairs, rounds=5):
    """Median microseconds per call of each (fn, inputs) pair, timed in turns
    on the same inputs so all see the same machine load; the order rotates
    by round, since a later call runs on warmer caches."""
    times = [[] for _ in pairs]
    for r in range(rounds):
        shift = r % len(pairs)
        order = list(range(len(pairs)))[shift:] + list(range(len(pairs)))[:shift]
        for i in range(len(pairs[0][1])):
            for k in order:
                fn, inputs = pairs[k]
                x = inputs[i]
                t = time.perf_counter()
                fn(x)
                times[k].append(time.perf_counter() - t)
    return [statistics.median(t) * 1e6 for t in times]


def same_input(a, b):
    if list(a) != list(b) or len(a["observation"]) != len(b["observation"]):
        return False
    for x, y in zip(a["observation"], b["observation"]):
        if type(x) is not type(y) or not np.array_equal(np.asarray(x), np.asarray(y)):
            return False
        if isinstance(x, np.ndarray) and x.dtype != y.dtype:
            return False
    return "action_mask" not in a or (a["action_mask"].dtype == b["action_mask"].dtype
                                      and np.array_equal(a["action_mask"], b["action_mask"]))


def check_twins(runner, twin, policy, inputs):
    for obs in inputs:
        got = runner.compute_single_action(obs)
        runner_input = policy.last
        want = twin.compute_single_action(obs)
        assert got == want and same_input(runner_input, policy.last), "twin differs from the runner"


def main():
    import ray
    import torch

    import trained
    from runner_doubles import SENSORS, controller, programmed, selector, teacher
    from tarvelion_core.agent.skill import SkillGroup
    from tarvelion_core.singletons.telemetry_historian import telemetry_historian

    from tarvelion_ray.env import chooser_exec, solo_runner
    from tarvelion_ray.env.chooser_exec import SelectorProcessor
    from tarvelion_ray.env.solo_runner import BaseSkillProcessor
    from tarvelion_ray.model.policy_net import create_model_from_skill

    torch.set_num_threads(1)
    telemetry_historian.max_records = 1000
    inputs = observations()

    ray.init(num_cpus=4, include_dashboard=False, _node_ip_address="127.0.0.1",
             object_store_memory=128 * 1024 * 1024, log_to_driver=False)
    try:
        with tempfile.TemporaryDirectory() as root:
            paths = trained.train_checkpoints(root, layouts=("balance_fed",), iterations=1)
            skill = trained.balance_skill(paths["balance_fed"])
            runner = BaseSkillProcessor(skill, trained.sensors(), [], trained.fed_skill_groups(skill))
            policy = create_model_from_skill(trained.balance_skill(paths["balance_fed"]))
            layout_inputs = [trained.layout_observation("balance_fed", obs) for obs in inputs]
            twin = PySkillRunner(runner)
            for obs, layout in zip(inputs, layout_inputs):
                want = policy.compute_single_action(layout, explore=False)[0]
                assert runner.compute_single_action(obs) == want == twin.compute_single_action(obs)
            step, twin_step, alone = median_us((runner.compute_single_action, inputs),
                                               (twin.compute_single_action, inputs),
                                               (lambda x: policy.compute_single_action(x, explore=False), layout_inputs),
                                               rounds=6)
    finally:
        ray.shutdown()

    print("Trained CartPole skill fed by two programmed skills (median us per step)")
    print(f"  runner step {step:7.1f}   Python twin step {twin_step:7.1f} (ratio {twin_step / step:4.2f}x)   "
          f"restored policy's compute_single_action alone {alone:7.1f}")

    # The runners' own work, beside their pure-Python twins.
    instant = InstantPolicy()
    solo_runner.create_model_from_skill = chooser_exec.create_model_from_skill = lambda skill: instant
    learned = trained.balance_skill("unused")
    fed = BaseSkillProcessor(learned, trained.sensors(), [], trained.fed_skill_groups(learned))
    children = [programmed("c%d" % i, controller(action=i), action_space=spaces.Discrete(2)) for i in range(3)]
    sel_skill = selector("sel", teacher(keys=("a", "b")), children, fixed_order=True)
    hint = programmed("hint", controller(action=1), action_space=spaces.Discrete(2))
    sel = SelectorProcessor(sel_skill, children, SENSORS, [], [SkillGroup(hint, sel_skill)])
    sel_inputs = [obs[:2] for obs in inputs]

    rows = []
    for label, made, twin_cls, data in (("BaseSkillProcessor (2 feeders)", fed, PySkillRunner, inputs),
                                        ("SelectorProcessor (fixed order, 1 feeder)", sel, PySelectorRunner,
                                         sel_inputs)):
        twin = twin_cls(made)
        check_twins(made, twin, instant, data)
        cpp, py = median_us((made.compute_single_action, data), (twin.compute_single_action, data), rounds=20)
        rows.append((label, cpp, py))
    print("Runner step with a policy that answers at once (median us per step)")
    for label, cpp, py in rows:
        print(f"  {label:42s} C++ {cpp:7.1f}   Python twin {py:7.1f}   ratio {py / cpp:5.2f}x")


if __name__ == "__main__":
    main()
