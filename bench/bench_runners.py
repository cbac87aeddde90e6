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
    if space is None:
        return np.array([action])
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


def py_checked_mask(mask, n, what):
    mask = np.ascontiguousarray(mask, dtype=np.int8)
    if mask.shape != (n,):
        raise ValueError("The action mask %s has shape %s, %s" % (mask, mask.shape, what))
    return mask


def py_policy_observation(teacher_part, feeding_actions, components, mask, mask_size):
    feeding_actions = tuple(feeding_actions)
    if components is None:
        observation = [teacher_part] + [py_feeding_value(a, None) for a in feeding_actions]
    else:
        if len(components) != len(feeding_actions) + 1:
            raise ValueError("The policy takes %d feeding entries after the teacher's, got %d feeding actions"
                             % (len(components) - 1, len(feeding_actions)))
        teacher_space = components[0]
        if isinstance(teacher_space, spaces.Box) and not (
                isinstance(teacher_part, np.ndarray) and teacher_part.dtype == teacher_space.dtype):
            teacher_part = np.asarray(teacher_part, dtype=teacher_space.dtype)
        observation = [teacher_part] + [py_feeding_value(a, s) for a, s in zip(feeding_actions, components[1:])]
    result = {"observation": tuple(observation)}
    if mask_size is None:
        return result
    result["action_mask"] = (np.ones(mask_size, dtype=np.int8) if mask is None
                             else py_checked_mask(mask, mask_size, "the policy takes %d entries" % mask_size))
    return result


class PySkillRunner:
    """BaseSkillProcessor's learned step, written the plain way."""

    def __init__(self, twin_of):
        self.skill = twin_of.skill
        self.processor = twin_of.processor
        self.skill_group_skill_processor = twin_of.skill_group_skill_processor
        self.skill_group_skill_names = twin_of.skill_group_skill_names
        self.policy_observation_spaces = twin_of.policy_observation_spaces
        self.policy_mask_size = twin_of.policy_mask_size
        self.model = twin_of.model
        self.done = False

    def compute_single_action(self, obs):
        if self.skill.is_controller():
            action = self.processor.compute_single_action(obs)
            self.done = self.processor.compute_done(obs, action)
            return action
        mapping = self.processor.obs_to_filtered_latent_space(obs)
        feeding = []
        for runner, name in zip(self.skill_group_skill_processor, self.skill_group_skill_names):
            action = runner.compute_single_action(obs)
            mapping[name] = action
            feeding.append(action)
        teacher_obs = self.processor.transform_obs(mapping, None)
        teacher_part = self.processor.obs_to_filtered_observation_gym_space(obs)
        mask = None
        if self.policy_mask_size is not None:
            mask = self.processor.compute_action_mask(obs, None)
        prepared = py_policy_observation(teacher_part, feeding, self.policy_observation_spaces, mask,
                                         self.policy_mask_size)
        raw_action = self.model.compute_single_action(prepared, explore=False)[0]
        action = self.processor.transform_action(teacher_obs, raw_action)
        self.done = self.processor.compute_done(teacher_obs, raw_action)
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
        self.policy_observation_spaces = twin_of.policy_observation_spaces
        self.children_skills = twin_of.children_skills
        self.child_skill_processors = twin_of.child_skill_processors
        self.child_ids = twin_of.child_ids
        self.prev_selector_action = 0
        self.episode_start = True
        self.feeding = twin_of.feeding
        self.done = False

    def compute_single_action(self, obs):
        mapping = self.chooser_exec.obs_to_filtered_latent_space(obs)
        teacher_obs = self.chooser_exec.transform_obs(mapping, None)
        n = len(self.child_ids)
        selector_mask = None
        if not self.episode_start and self.selector_skill.is_fixed_order():
            p = self.prev_selector_action
            p_done = self.child_skill_processors[self.child_ids[p]].is_done()
            repeats = False
            if p_done:
                repeats = self.selector_skill.Fis_repeat() == self.repeat
                if not repeats:
                    self.done = True
            selector_mask = [0] * n
            selector_mask[p] = 1
            if p_done:
                if p + 1 < n:
                    selector_mask[p + 1] = 1
                elif repeats:
                    selector_mask[0] = 1
        flat = self.chooser_exec.transform_sensor_space_to_obs_space(mapping)
        feeding = [runner.compute_single_action(obs) for runner in self.skill_group_skill_processor]
        teacher_mask = self.chooser_exec.compute_action_mask(teacher_obs, None)
        mask = (np.ones(n, dtype=np.int8) if teacher_mask is None
                else py_checked_mask(teacher_mask, n, "the selector has %d children" % n))
        if selector_mask is not None:
            mask = (mask * np.asarray(selector_mask, dtype=np.int8)).astype(np.int8)
        policy_input = py_policy_observation(flat, feeding, self.policy_observation_spaces, mask, n)
        policy_action = self.selector_model.compute_single_action(policy_input, explore=False)[0]
        action = self.chooser_exec.transform_action(teacher_obs, policy_action)
        self.prev_selector_action = action
        self.episode_start = False
        child = self.children_skills[action]
        child_action = self.child_skill_processors[child.get_name()].compute_single_action(obs)
        return action if self.feeding else child_action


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
