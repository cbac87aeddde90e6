"""Per-step cost of controller processing against the same processor in plain Python.

One step of a programmed skill is what its runner does with its processor:
`compute_single_action(obs)`, then `compute_done(obs, action)`. Both
implementations are first checked to give equal results and the same
records in the same order; then they are timed side by side, interleaved, and
the table gives the medians of the paired repetitions and their ratio.

The last line of each block subtracts the controller's and perceptors' own
code (timed alone), which both twins run alike: what remains is the bridge.

Run: python bench/bench_rulebook_exec.py [--repeat N] [--number N]
"""
import argparse
import statistics
import time

import numpy as np

from tarvelion_core.agent.controller.controller import Controller
from tarvelion_core.utils import logger as logger_util

from tarvelion_ray.env import rulebook_exec
from tarvelion_ray.env.rulebook_exec import ControllerProcessor

logger = logger_util.get_logger("bench.rulebook_exec")


class Historian:
    """The process historian stand-in for both twins: drops records or keeps them."""

    def __init__(self, keep):
        self.keep = keep
        self.records = []

    def sink(self, category=None, category_sub=None, data=None):
        if self.keep:
            self.records.append((category, category_sub, data))
            if len(self.records) > 100000:
                del self.records[:50000]


telemetry_historian = Historian(keep=False)


# ---- the pure-Python twin, written from the same behaviour -------------------------------


class PyControllerProcessor:
    def __init__(self, controller_cls, sensors, perceptors, skill_groups):
        self.controller_cls = controller_cls
        self.controller = controller_cls()
        self.sensors = sensors
        self.perceptors = perceptors

    def reset(self):
        telemetry_historian.sink(category="controller", category_sub="reset",
                                 data={"controller": self.controller_cls.__name__})
        self.controller = self.controller_cls()

    def filtered_observation_space(self):
        try:
            filtered_space = self.controller.filtered_observation_space()
            if len(filtered_space) == 0:
                raise Exception("Filtered observation space is empty!")
            return filtered_space
        except Exception as e:
            logger.error(f"Something went wrong with teacher's filtered_observation_space function!: {e}")
            quit(1)

    def transform_obs_to_sensor_space(self, obs):
        sensor_space = {}
        np_obs = np.array(obs)
        for sensor, index in zip(self.sensors, range(np_obs.shape[0])):
            sensor_space[sensor.name] = obs[index]
        return sensor_space

    def obs_to_filtered_latent_space(self, obs):
        sensor_space = self.transform_obs_to_sensor_space(obs)
        filtered_latent_observation_space = {}
        filtered_obs_keys = self.filtered_observation_space()
        for perceptor in self.perceptors:
            try:
                latent_variable_space = perceptor.perceive(sensor_space)
                for key, value in latent_variable_space.items():
                    if key in filtered_latent_observation_space:
                        raise KeyError(f"observation space already has key {key}, please rename")
                    if key in filtered_obs_keys:
                        filtered_latent_observation_space[key] = value
            except Exception as e:
                logger.error(f"Something went wrong with {perceptor.name}'s perception function!: {e}")
                quit(1)
        for key, value in sensor_space.items():
            if key in filtered_obs_keys:
                filtered_latent_observation_space[key] = value
        telemetry_historian.sink(category="controller", category_sub="process-obs",
                                 data={"filtered_observation_space": filtered_latent_observation_space})
        return filtered_latent_observation_space

    def compute_single_action(self, obs):
        filtered_latent_observation_space = self.obs_to_filtered_latent_space(obs)
        action = self.controller.compute_action(filtered_latent_observation_space)
        telemetry_historian.sink(category="controller", category_sub="compute-single-action",
                                 data={"action": action})
        return action

    def compute_success_criteria(self, obs, action):
        try:
            success = self.controller.compute_success_criteria(obs, action)
            telemetry_historian.sink(category="controller", category_sub="compute-success-criteria",
                                     data={"success": success, "obs": obs, "raw_action": action})
            return success
        except Exception as e:
            logger.error(f"Something went wrong with teacher's `compute_success_criteria` function!: {e}")
            quit(1)

    def compute_termination(self, obs, action):
        try:
            termination = self.controller.compute_termination(obs, action)
            telemetry_historian.sink(category="controller", category_sub="compute-termination",
                                     data={"success": termination, "obs": obs, "raw_action": action})
            return termination
        except Exception as e:
            logger.error(f"Something went wrong with teacher's `compute_termination` function!: {e}")
            quit(1)

    def compute_done(self, obs, action):
        success = self.compute_success_criteria(obs, action)
        if not success:
            return success
        return self.compute_termination(obs, action)


# ---- the workload: a cart-pole controller ------------------------------------------------------


class Sensor:
    def __init__(self, name):
        self.name = name


class Lean:
    name = "lean"

    def perceive(self, sensor_space):
        return {"lean": sensor_space["theta"] + 0.1 * sensor_space["omega"], "unused": 0.0}


def balancer(keys):
    class Balancer(Controller):
        def filtered_observation_space(self):
            return keys

        def compute_action(self, obs):
            return 1 if obs.get("lean", obs["theta"]) > 0 else 0

        def compute_success_criteria(self, obs, action):
            return action == 1

        def compute_termination(self, obs, action):
            return False

    return Balancer


def user_code(keys, perceptors):
    """The controller's and perceptors' own work in one step, called directly: the part both twins share."""
    ctl = balancer(keys)()
    filtered = ControllerProcessor(balancer(keys), SENSORS, perceptors, []).obs_to_filtered_latent_space(OBS)
    sensor_space = dict(zip(("x", "v", "theta", "omega"), OBS))

    def run():
        ctl.filtered_observation_space()
        for perceptor in perceptors:
            perceptor.perceive(sensor_space)
        action = ctl.compute_action(filtered)
        ctl.compute_success_criteria(OBS, action)
        ctl.compute_termination(OBS, action)

    return run


CONFIGS = {
    "4 sensors, all listed": (["x", "v", "theta", "omega"], []),
    "4 sensors + perceptor, subset": (["lean", "theta", "v"], [Lean()]),
}
SENSORS = [Sensor(n) for n in ("x", "v", "theta", "omega")]
OBS = np.array([0.1, -0.2, 0.03, 0.4], dtype=np.float32)


def step(proc):
    action = proc.compute_single_action(OBS)
    return action, proc.compute_done(OBS, action)


def check_equal(keys, perceptors):
    """Both twins give equal results and the same records in the same order."""
    global telemetry_historian
    results = []
    for cls in (ControllerProcessor, PyControllerProcessor):
        hist = Historian(keep=True)
        telemetry_historian = hist
        rulebook_exec.telemetry_historian = hist
        proc = cls(balancer(keys), SENSORS, perceptors, [])
        out = [step(proc) for _ in range(3)]
        proc.reset()
        out.append(proc.obs_to_filtered_latent_space(OBS))
        results.append((out, [(c, s, list(d.items())) for c, s, d in hist.records]))
    (c_out, c_rec), (p_out, p_rec) = results

    def same(a, b):
        if isinstance(a, dict):
            return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
        if isinstance(a, (list, tuple)):
            return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
        if isinstance(a, np.ndarray):
            return np.array_equal(a, b) and a.dtype == b.dtype
        return type(a) is type(b) and (a == b or a is b)

    assert same(c_out, p_out), (c_out, p_out)
    assert same(c_rec, p_rec), "records differ"


def paired(fn_c, fn_p, number, repeat):
    """Interleaved repetitions; medians of per-call microseconds and of the per-pair ratios."""
    c_times, p_times, ratios = [], [], []
    for i in range(repeat):
        order = (fn_c, fn_p) if i % 2 == 0 else (fn_p, fn_c)
        got = {}
        for fn in order:
            start = time.perf_counter()
            for _ in range(number):
                fn()
            got[fn] = (time.perf_counter() - start) / number * 1e6
        c_times.append(got[fn_c])
        p_times.append(got[fn_p])
        ratios.append(got[fn_c] / got[fn_p])
    return statistics.median(c_times), statistics.median(p_times), statistics.median(ratios)


def main():
    global telemetry_historian
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=31)
    parser.add_argument("--number", type=int, default=2000)
    args = parser.parse_args()

    print(f"{'configuration':32} {'historian':9} {'operation':30} {'C++ us':>8} {'Py us':>8} {'ratio':>6}")
    for config, (keys, perceptors) in CONFIGS.items():
        check_equal(keys, perceptors)
        for keep in (False, True):
            hist = Historian(keep=keep)
            telemetry_historian = hist
            rulebook_exec.telemetry_historian = hist
            c = ControllerProcessor(balancer(keys), SENSORS, perceptors, [])
            p = PyControllerProcessor(balancer(keys), SENSORS, perceptors, [])
            action = c.compute_single_action(OBS)
            cases = {
                "obs_to_filtered_latent_space": (lambda: c.obs_to_filtered_latent_space(OBS),
                                                 lambda: p.obs_to_filtered_latent_space(OBS)),
                "compute_single_action": (lambda: c.compute_single_action(OBS),
                                          lambda: p.compute_single_action(OBS)),
                "compute_done": (lambda: c.compute_done(OBS, action), lambda: p.compute_done(OBS, action)),
                "one controller step": (lambda: step(c), lambda: step(p)),
            }
            for name, (fn_c, fn_p) in cases.items():
                cu, pu, ratio = paired(fn_c, fn_p, args.number, args.repeat)
                print(f"{config:32} {'keeps' if keep else 'drops':9} {name:30} {cu:8.2f} {pu:8.2f} {ratio:6.2f}")
            # What the bridge itself costs: the step without the user code both twins run.
            own = user_code(keys, perceptors)
            uu = statistics.median(paired(own, own, args.number, args.repeat)[:2])
            print(f"{config:32} {'keeps' if keep else 'drops':9} {'step less user code (' + format(uu, '.2f') + ')':30} "
                  f"{cu - uu:8.2f} {pu - uu:8.2f} {(cu - uu) / (pu - uu):6.2f}")


if __name__ == "__main__":
    main()
