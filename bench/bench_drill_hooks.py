"""Per-step cost of the training callbacks, side by side in one run.

RLlib calls `on_episode_step` for every environment step, by keyword, on
every rollout worker; `on_train_result` runs once per iteration, with a
small result and with one the size of PPO's, whose config carries the
settings bundle (its secrets are hidden in the record). Compared:

- TarvelionCallbacks (the C++ class);
- python twin: the same callbacks written in plain Python on DefaultCallbacks,
  with the secrets hidden by a plain recursive copy (checked equal first:
  same records for the result hooks, nothing for the step hook).

Telemetry goes to a list while checking, then to a null sink, so the
numbers are the hooks' own work.
Run: python bench/bench_drill_hooks.py   (nanoseconds per call, median of runs)
"""
import statistics
import time
from collections.abc import Mapping

from ray.rllib.algorithms.callbacks import DefaultCallbacks
from ray.rllib.algorithms.ppo import PPOConfig

from tarvelion_ray import drill_hooks
from tarvelion_ray.drill_hooks import TarvelionCallbacks

CALLS = 200000
PPO_CALLS = 2000
RUNS = 7
SECRET_KEYS = ("env_init", "historian_moniker", "historian_topic")


class ListHistorian:
    def __init__(self):
        self.records = []

    def sink(self, category=None, category_sub=None, data=None):
        self.records.append((category, category_sub, data))


HISTORIAN = ListHistorian()


def without_secrets(value):
    """The record's copy as one would write it by hand (no cycles)."""
    if isinstance(value, Mapping):
        out = {k: "<redacted>" if k in SECRET_KEYS else without_secrets(v) for k, v in value.items()}
        same = type(value) is dict and all(out[k] is v for k, v in value.items())
        return value if same else out
    if isinstance(value, (list, tuple)):
        out = [without_secrets(v) for v in value]
        if all(a is b for a, b in zip(out, value)):
            return value
        return out if isinstance(value, list) else tuple(out)
    return value


class PythonCallbacks(DefaultCallbacks):
    def on_episode_step(self, *, worker, base_env, policies, episode, env_index, **kwargs):
        return

    def on_episode_end(self, *, worker, base_env, policies, episode, env_index, **kwargs):
        return

    def on_evaluate_end(self, *, algorithm, evaluation_metrics, **kwargs):
        HISTORIAN.sink(category="training_result", category_sub="evaluation_metrics",
                       data={"result": without_secrets(evaluation_metrics)})

    def on_train_result(self, *, algorithm, result, **kwargs):
        HISTORIAN.sink(category="training_result", category_sub="training_result", data={"result": without_secrets(result)})

    def on_algorithm_init(self, *, algorithm, **kwargs):
        return


def step_calls(cb):
    hook = cb.on_episode_step
    t0 = time.perf_counter()
    for _ in range(CALLS):
        hook(worker=None, base_env=None, policies=None, episode=None, env_index=0)
    return (time.perf_counter() - t0) / CALLS * 1e9


def result_calls(cb, result=None, calls=CALLS):
    result = {"episode_reward_mean": 1.0} if result is None else result
    t0 = time.perf_counter()
    for _ in range(calls):
        cb.on_train_result(algorithm=None, result=result)
    return (time.perf_counter() - t0) / calls * 1e9


def ppo_result():
    """A result of PPO's size and shape: its config from PPOConfig.to_dict(),
    with the trainers' settings bundle, and the episode statistics."""
    entry = {"skill": object(), "id": "gym", "env_init": {"gym_id": "CartPole-v1", "token": "t"},
             "teacher_cls": object, "first_scenario": None, "sensors": [object() for _ in range(4)],
             "perceptors": [], "skill_groups": [], "historian_moniker": "m", "historian_topic": "t"}
    config = PPOConfig().environment(env="tarvelion", env_config={"tarvelion": entry}).to_dict()
    rewards = [float(i) for i in range(100)]
    episodes = {"episode_reward_max": 99.0, "episode_reward_min": 0.0, "episode_reward_mean": 49.5,
                "episode_len_mean": 49.5, "episodes_this_iter": 20, "num_faulty_episodes": 0,
                "hist_stats": {"episode_reward": rewards, "episode_lengths": [int(r) for r in rewards]},
                "sampler_perf": {k: 0.1 for k in ("mean_raw_obs_processing_ms", "mean_inference_ms",
                                                  "mean_action_processing_ms", "mean_env_wait_ms",
                                                  "mean_env_render_ms")},
                "custom_metrics": {}, "policy_reward_min": {}, "policy_reward_max": {},
                "policy_reward_mean": {}}
    stats = {k: 0.01 for k in ("cur_kl_coeff", "cur_lr", "total_loss", "policy_loss", "vf_loss",
                               "vf_explained_var", "kl", "entropy", "entropy_coeff")}
    return dict(episodes, sampler_results=dict(episodes), config=config, training_iteration=1,
                info={"learner": {"default_policy": {"learner_stats": stats, "custom_metrics": {}}},
                      "num_env_steps_sampled": 4000, "num_env_steps_trained": 4000},
                timers={k: 1.0 for k in ("training_iteration_time_ms", "sample_time_ms", "learn_time_ms")},
                counters={"num_env_steps_sampled": 4000, "num_env_steps_trained": 4000})


def ppo_result_calls(cb):
    return result_calls(cb, PPO_RESULT, PPO_CALLS)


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
        cb.on_train_result(algorithm=None, result=PPO_RESULT)
    ours, twin = HISTORIAN.records[:3], HISTORIAN.records[3:]
    assert ours == twin and ours[1][2]["result"] is result, (ours, twin)
    sent = ours[2][2]["result"]
    assert sent["config"]["env_config"]["tarvelion"]["env_init"] == "<redacted>"
    assert sent["hist_stats"] is PPO_RESULT["hist_stats"]
    del HISTORIAN.records[:]


PPO_RESULT = None


def main():
    global HISTORIAN, PPO_RESULT
    PPO_RESULT = ppo_result()
    check_equal()
    HISTORIAN = drill_hooks.telemetry_historian = NullHistorian()
    rows = []
    for name, fn in (("on_episode_step", step_calls), ("on_train_result", result_calls),
                     ("  PPO-sized result", ppo_result_calls)):
        ours = statistics.median(fn(TarvelionCallbacks()) for _ in range(RUNS))
        twin = statistics.median(fn(PythonCallbacks()) for _ in range(RUNS))
        rows.append((name, ours, twin))
    print("%-18s %12s %12s %8s" % ("hook", "C++ ns", "python ns", "ratio"))
    for name, ours, twin in rows:
        print("%-18s %12.0f %12.0f %8.2f" % (name, ours, twin, twin / ours))


if __name__ == "__main__":
    main()
