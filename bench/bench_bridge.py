"""What the bridge itself costs per step, side by side in one run.

Rows, on the stand-in CartPole, telemetry going to a historian that drops
records, medians of interleaved rounds (microseconds per step):
  (a) EnvTarvelion.step, 4 sensors, the teacher listing all, trivial hooks;
  (b) EnvTarvelion.step, 4 sensors + one perceptor, the teacher listing a
      subset, one programmed feeding skill;
  (s) EnvTarvelionSelector.step over two programmed children;
each against the bare simulator client's step on the same simulator. The
bridge's own share is the step minus the bare step minus the time spent
inside the user's code (teacher, perceptor, controller hooks), the latter
measured on a twin environment whose user classes time each hook call.

Then a differential profile of configuration (a): each piece the step runs,
called on its own with the arguments the step gives it, minus the user hook
inside it; what is left over is attribute traffic, flags and records. Last,
the step of (a) against a hand-written environment of the same layout with
cold CPU caches, as a step runs inside sampling.

Run: python bench/bench_bridge.py [--rounds N]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_fixtures as fx  # noqa: E402

from tarvelion_core.agent.controller.controller import Controller  # noqa: E402
from tarvelion_core.agent.perceptor.perceptor import Perceptor  # noqa: E402
from tarvelion_core.agent.scenario.scenario import Scenario  # noqa: E402
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for  # noqa: E402
from tarvelion_core.agent.skill.skill import ProgrammedSkill, SelectorSkill, Skill, SkillGroup  # noqa: E402
from tarvelion_core.agent.teacher.teacher import Teacher  # noqa: E402
from tarvelion_core.grpc.client import client as client_mod  # noqa: E402
from tarvelion_core.grpc.client.client_config import ClientConfig  # noqa: E402
from tarvelion_core.sim.sim_manager import SimManager  # noqa: E402
from tarvelion_core.utils import grpc as grpc_util  # noqa: E402

from tarvelion_ray.env import chooser_gym, coach_lens, drill_gym, rulebook_exec  # noqa: E402
from tarvelion_ray.env.chooser_gym import EnvTarvelionSelector  # noqa: E402
from tarvelion_ray.env.drill_gym import EnvTarvelion  # noqa: E402

SEED = fx.SEED
STEPS_PER_ROUND = 1000
clock = time.perf_counter_ns


# ---- the user's classes --------------------------------------------------------

class Subset(Teacher):
    def filtered_observation_space(self):
        return ["pole_angle", "tilt", "cart_velocity"]


class Tilt(Perceptor):
    def __init__(self):
        super().__init__("tilt")

    def perceive(self, sensor_space):
        return {"tilt": sensor_space["pole_angle"] * 100.0}


class Lean(Controller):
    def filtered_observation_space(self):
        return ["pole_angle"]

    def compute_action(self, obs):
        return 1 if obs["pole_angle"] > 0 else 0


class Left(Controller):
    def filtered_observation_space(self):
        return ["pole_angle"]

    def compute_action(self, obs):
        return 0


class Right(Left):
    def compute_action(self, obs):
        return 1


HOOKS = ("filtered_observation_space", "transform_obs", "transform_action", "compute_reward",
         "compute_success_criteria", "compute_termination", "compute_action_mask", "perceive", "compute_action")
SPENT = [0]  # ns inside the user's hooks, summed by the timed twins
DEPTH = [0]  # a hook calling another hook is counted once, at the outer one


def timed(cls):
    """A subclass whose hooks add their own duration to SPENT: the twin
    environment built from it tells how long a step spends in user code."""
    def wrap(fn):
        def hook(*args, **kwargs):
            DEPTH[0] += 1
            t0 = clock()
            try:
                return fn(*args, **kwargs)
            finally:
                t1 = clock()
                DEPTH[0] -= 1
                if DEPTH[0] == 0:
                    SPENT[0] += t1 - t0
        hook.__name__ = fn.__name__
        return hook

    return type(cls.__name__, (cls,), {name: wrap(getattr(cls, name)) for name in HOOKS if hasattr(cls, name)})


# ---- environments ----------------------------------------------------------------

def config_a(t=lambda c: c):
    teacher = t(fx.AllSensors)
    return dict(id="a", env_init="CartPole-v1", skill=Skill("balance", teacher), teacher_cls=teacher,
                sensors=sensors_for(CARTPOLE_SENSOR_NAMES), first_scenario=Scenario("bench", seed=SEED))


def config_b(t=lambda c: c):
    teacher = t(Subset)
    skill = Skill("balance", teacher)
    perceptor = t(Tilt)()
    return dict(id="b", env_init="CartPole-v1", skill=skill, teacher_cls=teacher, perceptors=[perceptor],
                sensors=sensors_for(CARTPOLE_SENSOR_NAMES), first_scenario=Scenario("bench", seed=SEED),
                skill_groups=[SkillGroup(ProgrammedSkill("lean", t(Lean)), skill)])


def config_s(t=lambda c: c):
    teacher = t(fx.AllSensors)
    children = [ProgrammedSkill("left", t(Left)), ProgrammedSkill("right", t(Right))]
    return dict(id="s", env_init="CartPole-v1", teacher_cls=teacher, sensors=sensors_for(CARTPOLE_SENSOR_NAMES),
                skill=SelectorSkill("picker", teacher, children), first_scenario=Scenario("bench", seed=SEED),
                child_agent_id_skill_map={c.get_name(): c for c in children})


def make(cls, entry):
    mgr = SimManager()
    env = cls("bench", mgr, mgr.create(), ClientConfig.model_validate(entry))
    env.set_scenario(entry["first_scenario"])
    return env


def make_bare():
    c = client_mod.make("bench", 0, "bench", "inproc://bare", "CartPole-v1")
    c.init()
    c.set_scenario(Scenario("bench", seed=SEED))
    return c


# ---- timing ------------------------------------------------------------------------

def time_steps(reset, step, actions, spent=False):
    """Durations of each step alone (resets not counted); with spent, the
    time inside user hooks of each step instead."""
    out = []
    reset()
    for action in actions:
        SPENT[0] = 0
        t0 = clock()
        result = step(action)
        t1 = clock()
        out.append(SPENT[0] if spent else t1 - t0)
        if result[2] or result[3]:
            reset()
    return out


def median_us(values):
    return statistics.median(values) / 1000.0


def step_table(rounds):
    bare = make_bare()
    rows = {
        "a": (EnvTarvelion, config_a, "(a) EnvTarvelion.step, 4 sensors all listed"),
        "b": (EnvTarvelion, config_b, "(b) EnvTarvelion.step, perceptor+subset+feeding"),
        "s": (EnvTarvelionSelector, config_s, "(s) EnvTarvelionSelector.step, 2 children"),
    }
    envs = {k: make(cls, cfg()) for k, (cls, cfg, _) in rows.items()}
    twins = {k: make(cls, cfg(timed)) for k, (cls, cfg, _) in rows.items()}
    times = {k: [] for k in ["bare"] + list(rows) + ["hooks " + k for k in rows]}
    rng = np.random.default_rng(1)
    for _ in range(rounds):
        actions = [int(a) for a in rng.integers(2, size=STEPS_PER_ROUND)]
        times["bare"] += time_steps(bare.reset, lambda a: bare.step([a]), actions)
        for k in rows:
            times[k] += time_steps(envs[k].reset, envs[k].step, actions)
            times["hooks " + k] += time_steps(twins[k].reset, twins[k].step, actions, spent=True)
    med = {k: median_us(v) for k, v in times.items()}
    print(f"\nstep cost, median us over {rounds} interleaved rounds of {STEPS_PER_ROUND} steps; nproc={os.cpu_count()}")
    print(f"{'case':50s} {'step':>8s} {'bare sim':>9s} {'user hooks':>11s} {'bridge own':>11s}")
    print(f"{'bare simulator client step':50s} {med['bare']:8.2f}")
    for k, (_, _, label) in rows.items():
        own = med[k] - med["bare"] - med["hooks " + k]
        print(f"{label:50s} {med[k]:8.2f} {med['bare']:9.2f} {med['hooks ' + k]:11.2f} {own:11.2f}")
    own_a = med["a"] - med["bare"] - med["hooks a"]
    print(f"bridge's own share in (a): {own_a:.2f} us (target < 10 us)")
    return med


# ---- profile of (a) ------------------------------------------------------------------

def per_call_us(fn, n=4000):
    samples = []
    for _ in range(n):
        t0 = clock()
        fn()
        samples.append(clock() - t0)
    return median_us(samples)


def profile_a(med):
    env = make(EnvTarvelion, config_a())
    obs, _ = env.reset()
    lens = env.coach_lens
    teacher = lens.teacher
    client = env.client
    raw = client.observation
    prev = env.prev_teacher_obs
    filtered = lens.obs_to_filtered_latent_space(raw)
    transformed = lens.transform_obs(filtered, None)
    flat = np.asarray(list(filtered.values()))

    def client_runner():
        result = grpc_util.run(client.step, [0])
        if result[2] or result[3]:
            client.reset()

    def client_bare():
        result = client.step([0])
        if result[2] or result[3]:
            client.reset()

    # (piece, the bridge's call, the user's hook(s) inside it)
    pieces = [
        ("SDK call runner around the client step", client_runner, client_bare),
        ("transform_action (teacher lens)", lambda: lens.transform_action(prev, 0),
         lambda: teacher.transform_action(prev, 0)),
        ("obs_to_filtered_latent_space (sensor map, record)", lambda: lens.obs_to_filtered_latent_space(raw),
         lambda: teacher.filtered_observation_space()),
        ("transform_obs", lambda: lens.transform_obs(filtered, None), lambda: teacher.transform_obs(filtered, None)),
        ("compute_reward (+record)", lambda: lens.compute_reward(transformed, 0, 1.0),
         lambda: teacher.compute_reward(transformed, 0, 1.0)),
        ("compute_success_criteria (+record)", lambda: lens.compute_success_criteria(transformed, 0),
         lambda: teacher.compute_success_criteria(transformed, 0)),
        ("compute_termination (+record)", lambda: lens.compute_termination(transformed, 0),
         lambda: teacher.compute_termination(transformed, 0)),
        ("teacher part of the observation", lambda: lens.obs_to_filtered_observation_gym_space(raw),
         lambda: (teacher.filtered_observation_space(), teacher.transform_obs(flat, None))),
        ("action mask (supports_masking + hook + record)",
         lambda: (env.action_space_supports_masking(), lens.compute_action_mask(raw, None)),
         lambda: teacher.compute_action_mask(raw, None)),
    ]
    # Warm up, then pieces and their hooks interleaved over rounds.
    rows = {name: ([], []) for name, _, _ in pieces}
    for _ in range(5):
        for name, piece, hook in pieces:
            rows[name][0].append(per_call_us(piece, 800))
            rows[name][1].append(per_call_us(hook, 800))
    empty = per_call_us(lambda: None)
    own = {name: statistics.median(p) - statistics.median(h) for name, (p, h) in rows.items()}
    total_own = med["a"] - med["bare"] - med["hooks a"]
    print(f"\nwhere the bridge's own {total_own:.2f} us of step (a) goes (differential: the piece called alone "
          "minus its user hook called alone, us)")
    for name, value in sorted(own.items(), key=lambda kv: -kv[1]):
        print(f"{name:52s} {value:7.2f}")
    rest = total_own - sum(own.values())
    print(f"{'rest: policy-input layout, attributes, flags, step record':52s} {rest:7.2f}")
    print(f"(one empty Python call with the timer costs {empty:.2f} us; each piece above includes one Python-to-C++ "
          "call the step itself does not make)")


# ---- with cold caches ------------------------------------------------------------------

def cold_table(rounds):
    """Step (a), the hand-written environment of the same layout and the bare
    client, each step preceded by a sweep over 4 MB of memory: in sampling an
    environment step runs between the policy's inference and RLlib's own
    code, which leave little of it in the CPU caches, so each step there
    costs several times its cost in a tight loop."""
    sweep = np.zeros(4 * 1024 * 1024 // 8)
    cases = {
        "(a) EnvTarvelion.step": make(EnvTarvelion, config_a()),
        "hand-written Python env, same layout": fx.PythonLayoutEnv(),
    }
    bare = make_bare()
    times = {k: [] for k in ["bare"] + list(cases)}
    rng = np.random.default_rng(2)
    for _ in range(rounds):
        actions = [int(a) for a in rng.integers(2, size=STEPS_PER_ROUND // 4)]
        for key, reset, step in [("bare", bare.reset, lambda a: bare.step([a]))] + [
                (k, e.reset, e.step) for k, e in cases.items()]:
            reset()
            for action in actions:
                sweep += 1.0
                t0 = clock()
                result = step(action)
                times[key].append(clock() - t0)
                if result[2] or result[3]:
                    reset()
    med = {k: median_us(v) for k, v in times.items()}
    print("\nstep cost with cold caches (4 MB swept before each step), median us")
    print(f"{'bare simulator client step':50s} {med['bare']:8.2f}")
    for k in cases:
        print(f"{k:50s} {med[k]:8.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    drop = fx.DropHistorian()
    for module in (drill_gym, coach_lens, chooser_gym, rulebook_exec):
        module.telemetry_historian = drop
    med = step_table(args.rounds)
    profile_a(med)
    cold_table(args.rounds)


if __name__ == "__main__":
    main()
