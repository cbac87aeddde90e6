"""PPO training throughput through the bridge, side by side in one run:

  (i)   "tarvelion" through the registry (EnvMgr, the stand-in SimManager
        behind the manager actor), the package's policy model;
  (ii)  a plain gymnasium environment in Python over the same simulator
        client, returning the same observation layout (the Dict with the
        Tuple and "action_mask"), registered directly; the same model;
  (iii) the bare simulator (gymnasium CartPole) registered as it is, with
        RLlib's own network: the limit.

Same PPO settings, workers and seed for all rows, with a learning rate of 0
so that no row's episodes lengthen as it learns; the algorithms train in
turn, one iteration each per round, so machine load hits them alike (their
order turns every round), and rollout worker k of every row is pinned to the
same CPU. Sampling throughput is the iteration's sampled env steps over the
iteration's own sample time; ratios are medians of the ratios within each
round; the split comes from the workers' sampler_perf (per-step means) and
the learn timer. A last table times the policy model's forward against
RLlib's own network on the same batch, to say what learning time is the
model's and what is RLlib's handling of the nested observation.

Run: python bench/bench_throughput.py [--rounds N] [--workers N]
"""
import argparse
import os
import statistics
import sys
import time
import uuid

import gymnasium
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_fixtures as fx  # noqa: E402

MODEL_NAME = "tvr_bench_skill_model"
ROWS = ("i", "i-", "ii", "iii")
LABELS = {
    "i": "(i)   bridge via registry",
    "i-": "(i-)  same, telemetry dropped",
    "ii": "(ii)  Python env, same layout",
    "iii": "(iii) bare simulator",
}


def ppo_config(env_id, env_config, custom_model, args, callbacks=None):
    from ray.rllib.algorithms.ppo import PPOConfig

    model = {"fcnet_hiddens": [64, 64]}
    if custom_model:
        model["custom_model"] = MODEL_NAME
    config = (
        PPOConfig()
        .environment(env_id, env_config=env_config)
        .framework("torch")
        .rollouts(num_rollout_workers=args.workers, num_envs_per_worker=1)
        .rl_module(_enable_rl_module_api=False)
        # lr 0: the policies stay as they start, so every row samples episodes
        # of the same length distribution. A policy that learns lengthens its
        # episodes, and RLlib's work per episode (postprocessing, advantages)
        # would then make throughput a matter of how far each row had learnt.
        .training(_enable_learner_api=False, train_batch_size=args.batch, sgd_minibatch_size=256,
                  num_sgd_iter=3, lr=0.0, model=model)
        .resources(num_gpus=0)
        .reporting(metrics_num_episodes_for_smoothing=20)
        .debugging(seed=0, log_level="ERROR")
    )
    if callbacks is not None:
        config = config.callbacks(callbacks)
    return config


def last_timing_ms(algo, name):
    """The last iteration's value of one of the algorithm's timers, in ms
    (RLlib's reported timers are means over a window of iterations)."""
    timer = algo._timers.get(name)
    return timer._samples[-1] * 1000.0 if timer is not None and timer._samples else 0.0


def build_algorithms(args):
    import ray.cloudpickle
    from ray.rllib.models import ModelCatalog
    from ray.tune.registry import register_env

    from tarvelion_core.sim.sim_manager import SimManager
    from tarvelion_ray.actor.actor import Actor
    from tarvelion_ray.env.gym_registry import EnvMgr
    from tarvelion_ray.model.policy_net import TorchSkillModel

    ray.cloudpickle.register_pickle_by_value(fx)
    ModelCatalog.register_custom_model(MODEL_NAME, TorchSkillModel)
    # Registers "tarvelion" and its creator, which takes a simulator from the
    # manager actor for each worker's environment.
    registry = EnvMgr("bench-" + uuid.uuid4().hex[:6], Actor(SimManager, "bench-sim-mgr-" + uuid.uuid4().hex[:6]))
    register_env("tvr_bench_python_env", fx.PythonLayoutEnv)
    register_env("tvr_bench_bare", lambda config: gymnasium.make("CartPole-v1"))
    algos = {
        "i": ppo_config("tarvelion", {"tarvelion": fx.skill_entry()}, True, args).build(),
        "i-": ppo_config("tarvelion", {"tarvelion": fx.skill_entry()}, True, args,
                         fx.drop_telemetry_callbacks()).build(),
        "ii": ppo_config("tvr_bench_python_env", {}, True, args).build(),
        "iii": ppo_config("tvr_bench_bare", {}, False, args).build(),
    }
    return registry, algos


def pin_workers(algos):
    """Rollout worker k of every row on the same CPU (CPU 0 left to the
    driver and Ray): rows sample in turn, so each row's workers run where the
    others' ran, and a slow placement cannot favour one row."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return
    for algo in algos.values():
        algo.workers.foreach_worker(
            lambda w, cpus=cpus: os.sched_setaffinity(0, {cpus[1 + (w.worker_index - 1) % (len(cpus) - 1)]}),
            local_worker=False)


def run_rounds(algos, rounds):
    """One iteration of each row per round, the rows' order turning every
    round, so machine load and position in the round hit all rows alike."""
    from ray.rllib.utils.metrics import LEARN_ON_BATCH_TIMER, SAMPLE_TIMER, TRAINING_ITERATION_TIMER

    per = {k: [] for k in algos}
    for r in range(rounds + 1):
        for key in ROWS[r % len(ROWS):] + ROWS[:r % len(ROWS)]:
            result = algos[key].train()
            if r == 0:
                continue  # warm-up: workers' first batches, torch's first passes
            sample_ms = last_timing_ms(algos[key], SAMPLE_TIMER)
            perf = result.get("sampler_perf") or result["sampler_results"]["sampler_perf"]
            steps = result["num_env_steps_sampled_this_iter"]
            sampler = result.get("sampler_results", result)
            per[key].append(dict(steps=steps, sample_ms=sample_ms, episode_len=sampler["episode_len_mean"],
                                 learn_ms=last_timing_ms(algos[key], LEARN_ON_BATCH_TIMER),
                                 iter_ms=last_timing_ms(algos[key], TRAINING_ITERATION_TIMER),
                                 throughput=steps / (sample_ms / 1000.0), **perf))
    return per


def paired_ratio(per, a, b):
    """Median over rounds of row a's throughput over row b's in that round."""
    return statistics.median(x["throughput"] / y["throughput"] for x, y in zip(per[a], per[b]))


def report(per, args):
    med = {k: {f: statistics.median(row[f] for row in rows) for f in rows[0]} for k, rows in per.items()}
    print(f"\nPPO throughput: {args.workers} rollout workers x 1 env, train_batch_size {args.batch}, "
          f"{args.rounds} measured iterations each (after one warm-up), medians; nproc={os.cpu_count()}")
    print(f"{'row':32s} {'sample steps/s':>14s} {'sample ms':>10s} {'learn ms':>10s} {'iter ms':>10s} "
          f"{'episode len':>12s}")
    for key in ROWS:
        m = med[key]
        print(f"{LABELS[key]:32s} {m['throughput']:14.0f} {m['sample_ms']:10.1f} {m['learn_ms']:10.1f} "
              f"{m['iter_ms']:10.1f} {m['episode_len']:12.1f}")
    print("sampling throughput ratios, median over rounds of the ratio within each round:")
    print(f"  i/ii  = {paired_ratio(per, 'i', 'ii'):.3f}   (target >= 0.97)")
    print(f"  i/iii = {paired_ratio(per, 'i', 'iii'):.3f}   (target >= 0.9)")
    print(f"  ii/iii = {paired_ratio(per, 'ii', 'iii'):.3f}  (the same layout written by hand, against the bare simulator)")
    print(f"  with telemetry dropped: i-/ii = {paired_ratio(per, 'i-', 'ii'):.3f}, "
          f"i-/iii = {paired_ratio(per, 'i-', 'iii'):.3f}"
          "   (i- swaps the SDK's historian for one that drops every record unseen)")

    print("\nper env step inside sampling (workers' sampler_perf, ms per step; medians)")
    cols = ("mean_env_wait_ms", "mean_inference_ms", "mean_raw_obs_processing_ms", "mean_action_processing_ms")
    heads = ("env", "inference", "obs processing", "action proc.")
    print(f"{'row':32s} " + " ".join(f"{h:>14s}" for h in heads) + f" {'other':>8s}")
    for key in ROWS:
        m = med[key]
        per_step = m["sample_ms"] / (m["steps"] / args.workers)
        other = per_step - sum(m.get(c, 0.0) for c in cols)
        print(f"{LABELS[key]:32s} " + " ".join(f"{m.get(c, 0.0):14.4f}" for c in cols) + f" {other:8.4f}")
    print("\niteration split (ms, medians): sampling = env + inference + obs/action processing + other;"
          " learning = learn timer")
    for key in ROWS:
        m = med[key]
        steps_per_worker = m["steps"] / args.workers
        env_ms = m.get("mean_env_wait_ms", 0.0) * steps_per_worker
        inf_ms = m.get("mean_inference_ms", 0.0) * steps_per_worker
        proc_ms = (m.get("mean_raw_obs_processing_ms", 0.0) + m.get("mean_action_processing_ms", 0.0)) * steps_per_worker
        print(f"{LABELS[key]:32s} sampling {m['sample_ms']:8.1f} (env {env_ms:7.1f}, inference {inf_ms:7.1f}, "
              f"obs/action {proc_ms:7.1f})  learning {m['learn_ms']:8.1f}  rest {m['iter_ms'] - m['sample_ms'] - m['learn_ms']:6.1f}")
    return med


def model_forward_table(args):
    """The policy model's forward against RLlib's own network on the same
    batch of the nested observation (as RLlib hands it: flattened, with the
    original space kept), and RLlib's network on the bare observation."""
    import torch
    from ray.rllib.models import MODEL_DEFAULTS
    from ray.rllib.models.preprocessors import get_preprocessor
    from ray.rllib.models.torch.fcnet import FullyConnectedNetwork
    from ray.rllib.policy.sample_batch import SampleBatch
    from ray.rllib.models.modelv2 import restore_original_dimensions

    from tarvelion_ray.model.policy_net import TorchSkillModel

    torch.set_num_threads(1)
    nested = fx.observation_space()
    prep = get_preprocessor(nested)(nested)
    flat_space = prep.observation_space
    flat_space.original_space = nested
    config = dict(MODEL_DEFAULTS, fcnet_hiddens=[64, 64])
    action_space = gymnasium.spaces.Discrete(2)
    ours = TorchSkillModel(flat_space, action_space, 2, config, "ours")
    theirs = FullyConnectedNetwork(flat_space, action_space, 2, config, "theirs")
    bare_space = gymnasium.spaces.Box(-np.inf, np.inf, (4,), np.float32)
    bare = FullyConnectedNetwork(bare_space, action_space, 2, config, "bare")

    nested.seed(0)
    rows = torch.as_tensor(np.stack([prep.transform(nested.sample()) for _ in range(args.batch)]), dtype=torch.float32)

    def cases(flat):
        # ModelV2.__call__ restores the nested layout from the flat rows, as
        # the policy does; the restore is also timed on its own.
        bare_obs = flat[:, -4:].clone()  # "observation" comes after "action_mask"
        return [
            ("TorchSkillModel, nested obs", lambda: ours(SampleBatch({SampleBatch.OBS: flat}), [], None)),
            ("RLlib FCNet, nested obs", lambda: theirs(SampleBatch({SampleBatch.OBS: flat}), [], None)),
            ("RLlib FCNet, bare obs", lambda: bare(SampleBatch({SampleBatch.OBS: bare_obs}), [], None)),
            ("restore of the nested obs alone", lambda: restore_original_dimensions(flat, flat_space, "torch")),
        ]

    columns = {1: cases(rows[:1]), args.batch: cases(rows)}
    times = {(n, name): [] for n, table in columns.items() for name, _ in table}
    order = [(n, name, fn) for n, table in columns.items() for name, fn in table]
    with torch.no_grad():
        for _ in range(5):
            for _, _, fn in order:
                fn()
        # Each sample is a short run of calls, and the order turns every round:
        # a single call right after a large batch pays that batch's cache misses,
        # which would land on whichever row always came next.
        for round_ in range(50):
            for n, name, fn in order[round_ % len(order):] + order[:round_ % len(order)]:
                number = 20 if n == 1 else 2
                t0 = time.perf_counter_ns()
                for _ in range(number):
                    fn()
                times[(n, name)].append((time.perf_counter_ns() - t0) / number)
    print("\npolicy forward, no grad, 1 torch thread (median us per call; batch 1 is sampling's inference,"
          f" batch {args.batch} is learning's)")
    print(f"{'':34s} {'batch 1':>10s} {'batch ' + str(args.batch):>12s}")
    for name, _ in columns[1]:
        print(f"{name:34s} {statistics.median(times[(1, name)]) / 1000:10.1f} "
              f"{statistics.median(times[(args.batch, name)]) / 1000:12.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=12, help="measured iterations per row")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--batch", type=int, default=4000)
    args = parser.parse_args()

    fx.check_python_layout_env()
    print("checked equal: the Python env's spaces and observations match EnvTarvelion's on the same simulator")

    import signal

    import ray

    # The registry installs the host's SIGINT handler and exception hook,
    # which stop the manager actor; they are put back once the algorithms stop.
    old_handler, old_hook = signal.getsignal(signal.SIGINT), sys.excepthook
    # Logical CPUs for all the algorithms' workers at once; they train in
    # turn, so only one set samples at a time.
    ray.init(num_cpus=len(ROWS) * args.workers + 1, include_dashboard=False, _node_ip_address="127.0.0.1",
             object_store_memory=256 * 1024 * 1024, log_to_driver=False)
    try:
        registry, algos = build_algorithms(args)
        try:
            pin_workers(algos)
            per = run_rounds(algos, args.rounds)
            in_worker = {k: [v for w in algos[k].workers.foreach_worker(
                lambda w: w.foreach_env(fx.mean_step_us), local_worker=False) for v in w] for k in ROWS}
        finally:
            for algo in algos.values():
                algo.stop()
            signal.signal(signal.SIGINT, old_handler)
            sys.excepthook = old_hook
        del registry
        report(per, args)
        print("\nenv.step timed inside each rollout worker after training (mean us per step, per worker)")
        for key in ROWS:
            print(f"{LABELS[key]:32s} " + " ".join(f"{v:8.2f}" for v in in_worker[key]))
    finally:
        ray.shutdown()
    model_forward_table(args)


if __name__ == "__main__":
    main()
