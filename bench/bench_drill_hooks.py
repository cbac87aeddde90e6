"""Per-step cost of the training callbacks, side by side in one run.

RLlib calls `on_episode_step` for every environment step, by keyword, on
every rollout worker; `on_train_result` runs once per iteration. Compared:

- TarvelionCallbacks (the C++ class);
- python twin: the same callbacks written in plain Python on DefaultCallbacks
  (checked equal first: same records for the result hooks, nothing for the
  step hook).

Telemetry goes to a list while checking, then to a null sink, so the
numbers are the hooks' own work.
Run: python bench/bench_drill_hooks.py   (nanoseconds per call, median of runs)
"""
import statistics
import time

from ray.rllib.algorithms.callbacks import DefaultCallbacks

from tarvelion_ray import drill_hooks
from tarvelion_ray.drill_hooks import TarvelionCallbacks

CALLS = 200000
RUNS = 7


class ListHistorian:
    def __init__(self):
        self.records = []

    def sink(self, category=None, category_sub=None, data=None):
        self.records.append((category, category_sub, data))


HISTORIAN = ListHistorian()


class PythonCallbacks(DefaultCallbacks):
    def on_episode_step(self, *, worker, base_env, policies, episode, env_index, **kwargs):
        return

    def on_episode_end(self, *, worker, base_env, policies, episode, env_index, **kwargs):
        return

    def on_evaluate_end(self, *, algorithm, evaluation_metrics, **kwargs):
        HISTORIAN.sink(category="training_result", category_sub="evaluation_metrics",
                       data={"result": evaluation_metrics})

    def on_train_result(self, *, algorithm, result, **kwargs):
        HISTORIAN.sink(category="training_result", category_sub="training_result", data={"result": result})

    def on_algorithm_init(self, *, algorithm, **kwargs):
        return


def step_calls(cb):
    hook = cb.on_episode_step
    t0 = time.perf_counter()
    for _ in range(CALLS):
        hook(worker=None, base_env=None, policies=None, episode=None, env_index=0)
    return (time.perf_counter() - t0) / CALLS * 1e9


def result_calls(cb):
    result = {"episode_reward_mean": 1.0}
    t0 = time.perf_counter()
    for _ in range(CALLS):
        cb.on_train_result(algorithm=None, result=result)
    return (time.perf_counter() - t0) / CALLS * 1e9


class NullHistorian:
    def sink(self, category=None, category_sub=None, data=None):
        pass


def check_equal():
    drill_hooks.telemetry_historian = HISTORIAN
    result, metrics = {"r": 1}, {"evaluation": {}}
    for cb in (TarvelionCallbacks(), PythonCallbacks()):
        assert cb.on_episode_step(worker=1, base_env=2, policies=3, episode=4, env_index=5) is None
        cb.on_evaluate_end(algorithm=None, evaluation_metrics=metrics)
        cb.on_train_result(algorithm=None, result=result)
    ours, twin = HISTORIAN.records[:2], HISTORIAN.records[2:]
    assert ours == twin and ours[1][2]["result"] is result, (ours, twin)
    del HISTORIAN.records[:]


def main():
    global HISTORIAN
    check_equal()
    HISTORIAN = drill_hooks.telemetry_historian = NullHistorian()
    rows = []
    for name, fn in (("on_episode_step", step_calls), ("on_train_result", result_calls)):
        ours = statistics.median(fn(TarvelionCallbacks()) for _ in range(RUNS))
        twin = statistics.median(fn(PythonCallbacks()) for _ in range(RUNS))
        rows.append((name, ours, twin))
    print("%-18s %12s %12s %8s" % ("hook", "C++ ns", "python ns", "ratio"))
    for name, ours, twin in rows:
        print("%-18s %12.0f %12.0f %8.2f" % (name, ours, twin, twin / ours))


if __name__ == "__main__":
    main()
