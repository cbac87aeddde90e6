"""Teacher processing, C++ against a plain Python implementation of the same
behaviour (bench/py_coach_lens.py), and the policy network's forward.

Run: python bench/bench_coach_lens.py [--reps N]

First checks that both processors give equal outputs and the same telemetry
records in the same order; then prints one table of paired medians over
interleaved repetitions (C++ and Python alternate, so load from other
processes hits both alike). Configurations: 4 sensors all listed; 4 sensors
and one perceptor, the teacher listing a subset; each with a historian that
drops records and one that keeps them.
"""
import argparse
import os
import statistics
import sys
import timeit

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tarvelion_core.agent.teacher.teacher import Teacher  # noqa: E402

import py_coach_lens  # noqa: E402
from tarvelion_ray.env import coach_lens  # noqa: E402


class Sensor:
    def __init__(self, name):
        self.name = name


class Speed:
    name = "speed"

    def perceive(self, sensor_space):
        return {"speed": abs(sensor_space["v"]), "unused": 0.0}


# Teachers with the SDK's default hooks: the table measures the bridge, not
# the user's code (a teacher's own work costs the same on both sides).
class AllSensors(Teacher):
    def filtered_observation_space(self):
        return ["x", "v", "theta", "omega"]


class Subset(Teacher):
    def filtered_observation_space(self):
        return ["speed", "x", "theta"]


class DropRecords:
    def sink(self, category=None, category_sub=None, data=None):
        pass


class KeepRecords:
    def __init__(self):
        self.records = []

    def sink(self, category=None, category_sub=None, data=None):
        self.records.append((category, category_sub, data))


SENSORS = ("x", "v", "theta", "omega")
CONFIGS = {
    "4 sensors, all listed": (AllSensors, []),
    "4 sensors + perceptor, subset": (Subset, [Speed()]),
}


def use_historian(historian):
    coach_lens.telemetry_historian = historian
    py_coach_lens.telemetry_historian = historian


def make(module, config):
    teacher, perceptors = CONFIGS[config]
    return module.TeacherProcessor(teacher, [Sensor(n) for n in SENSORS], perceptors)


OBS = np.array([0.1, -0.2, 0.03, 0.4], dtype=np.float32)

# One environment step's teacher work, as the training environment calls it.
STEP = """
action_processed = tp.transform_action(prev, 1)
filtered = tp.obs_to_filtered_latent_space(obs)
transformed = tp.transform_obs(filtered, None)
tp.compute_reward(transformed, 1, 1.0)
tp.compute_success_criteria(transformed, 1)
tp.compute_termination(transformed, 1)
flat = tp.transform_sensor_space_to_obs_space(filtered)
tp.obs_to_filtered_observation_gym_space(flat)
tp.compute_action_mask(obs, None)
"""

OPERATIONS = {
    "filtered observation": "tp.obs_to_filtered_latent_space(obs)",
    "flat array": "tp.transform_sensor_space_to_obs_space(filtered)",
    "reward": "tp.compute_reward(filtered, 1, 1.0)",
    "mask": "tp.compute_action_mask(obs, None)",
    "one step's teacher work": STEP,
    "prepare_obs": "tp.prepare_obs(obs)",
}


# ---- equality first ------------------------------------------------------------


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same, a, b))
    return type(a) is type(b) and a == b


def check_equal():
    for config in CONFIGS:
        outputs, records = [], []
        for module in (coach_lens, py_coach_lens):
            historian = KeepRecords()
            use_historian(historian)
            tp = make(module, config)
            got = []
            prev = None
            for obs in (OBS, OBS * 30, [1.0, 2.0, 3.0, 4.0]):
                env = {"tp": tp, "obs": obs, "prev": prev}
                exec(STEP, {}, env)
                prev = env["transformed"]
                got += [env[k] for k in ("action_processed", "filtered", "transformed", "flat")]
                got.append(tp.prepare_obs(obs))
                got.append(tp.compute_done(prev, 1))
                got.append(tp.obs_to_filtered_observation_gym_space(obs))
            tp.reset()
            outputs.append(got)
            records.append(historian.records)
        if not same(outputs[0], outputs[1]):
            sys.exit(f"outputs differ in '{config}'")
        if not same(records[0], records[1]):
            sys.exit(f"telemetry records differ in '{config}'")
        print(f"== equal outputs and {len(records[0])} equal records in the same order: {config}")


# ---- timing ------------------------------------------------------------------------


def paired(stmt_cpp, stmt_py, env_cpp, env_py, reps, number, before=None):
    """Median µs per call of each side and the median of the per-pair ratios."""
    t_cpp = timeit.Timer(stmt_cpp, globals=env_cpp)
    t_py = timeit.Timer(stmt_py, globals=env_py)
    cpp, py, ratios = [], [], []
    for rep in range(reps):
        if before:
            before()
        order = (0, 1) if rep % 2 == 0 else (1, 0)
        times = [0.0, 0.0]
        for side in order:
            times[side] = (t_cpp if side == 0 else t_py).timeit(number) / number * 1e6
        cpp.append(times[0])
        py.append(times[1])
        ratios.append(times[0] / times[1])
    return statistics.median(cpp), statistics.median(py), statistics.median(ratios)


def teacher_rows(reps, number):
    rows = []
    for config in CONFIGS:
        for historian_name, historian_cls in (("drops", DropRecords), ("keeps", KeepRecords)):
            historian = historian_cls()
            use_historian(historian)
            before = (lambda h=historian: h.records.clear()) if historian_name == "keeps" else None
            envs = []
            for module in (coach_lens, py_coach_lens):
                tp = make(module, config)
                filtered = tp.obs_to_filtered_latent_space(OBS)
                envs.append({"tp": tp, "obs": OBS, "filtered": filtered, "prev": filtered})
            for op, stmt in OPERATIONS.items():
                c, p, r = paired(stmt, stmt, envs[0], envs[1], reps, number, before)
                rows.append((f"{config}; records {historian_name}", op, c, p, r))
    return rows


def print_table(rows):
    print(f"{'configuration':42s} {'operation':32s} {'C++ µs':>9s} {'Python µs':>10s} {'ratio':>7s}")
    for config, op, c, p, r in rows:
        print(f"{config:42s} {op:32s} {c:9.2f} {p:10.2f} {r:7.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=31, help="interleaved repetitions per row")
    parser.add_argument("--number", type=int, default=2000, help="calls per repetition (teacher rows)")
    parser.add_argument("--no-policy", action="store_true", help="leave out the policy forward rows")
    args = parser.parse_args()

    check_equal()
    rows = teacher_rows(args.reps, args.number)
    if not args.no_policy:
        import bench_policy_net

        bench_policy_net.check_equal()
        rows += bench_policy_net.policy_rows(args.reps)
    print_table(rows)


if __name__ == "__main__":
    main()
