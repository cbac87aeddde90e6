"""A fake RLlib for the trainers: a PPO config that records its chain of
calls, an algorithm that plays scripted iterations (calling the callbacks as
RLlib does, inside train()), and worker sets of task-settable environments."""
import copy
import types


class Log:
    """Stands in for the historian and a module logger, in one timeline."""

    def __init__(self):
        self.events = []

    def sink(self, category=None, category_sub=None, data=None):
        self.events.append(("sink", category, category_sub, data))

    def _line(level):
        def log(self, text):
            self.events.append((level, text))
        return log

    info = _line("info")
    warning = _line("warning")
    error = _line("error")
    debug = _line("debug")

    def records(self, category=None):
        return [e for e in self.events if e[0] == "sink" and (category is None or e[1] == category)]

    def lines(self, level="info"):
        return [e[1] for e in self.events if e[0] == level]


class Env:
    """A task-settable environment with a success counter."""

    def __init__(self, task=None):
        self.counter = 0
        self.task = task
        self.tasks_set = []

    def get_success_rate(self):
        return self.counter

    def reset_success_rate(self):
        self.counter = 0

    def get_task(self):
        return self.task

    def set_task(self, task):
        self.task = task
        self.tasks_set.append(task)


class WorkerSet:
    def __init__(self, envs_per_worker, task=None):
        # Worker 0 is the local worker, which has no envs when there are remote ones.
        self.workers = [[]] + [[Env(task) for _ in range(n)] for n in envs_per_worker]

    def envs(self):
        return [env for worker in self.workers for env in worker]

    def foreach_env(self, func):
        return [[func(env) for env in worker] for worker in self.workers]


def result(rewards=(10.0, 20.0), episode_len_mean=15.0, iteration=1):
    return {
        "hist_stats": {"episode_reward": list(rewards)},
        "sampler_results": {"episode_len_mean": episode_len_mean},
        "training_iteration": iteration,
        "config": {"env_config": {"tarvelion": "bundle"}, "env_task_fn": None, "sample_collector": "SC",
                   "policy_mapping_fn": "fn", "callbacks": "CB", "lr": 5e-5},
    }


class Algorithm:
    """Plays one scripted step per train() call. A step may set env counters
    before the callbacks run, like sampling does."""

    def __init__(self, config=None, steps=None, envs_per_worker=(2,), eval_envs=(1,), task=None):
        self.config = config
        self.steps = list(steps or [])
        self.iteration = 0
        self.workers = WorkerSet(envs_per_worker, task)
        self.evaluation_workers = WorkerSet(eval_envs, task) if eval_envs is not None else None
        self.saved = []
        self.results = []

    def train(self):
        self.iteration += 1
        step = self.steps.pop(0) if self.steps else {}
        for env, count in zip(self.workers.envs(), step.get("counters", ())):
            env.counter = count
        res = result(step.get("rewards", (10.0, 20.0)), iteration=self.iteration)
        callbacks_cls = getattr(self.config, "callbacks_class", None)
        if callbacks_cls is not None:
            cb = callbacks_cls()
            if self.iteration % 5 == 0:
                cb.on_evaluate_end(algorithm=self, evaluation_metrics={"evaluation": {"n": self.iteration}})
            cb.on_train_result(algorithm=self, result=res)
        self.results.append(res)
        return res

    def save(self, checkpoint_dir=None):
        self.saved.append(checkpoint_dir)
        return types.SimpleNamespace(checkpoint=types.SimpleNamespace(path=checkpoint_dir))


class PPOConfig:
    """Records the chain; build() makes a fake Algorithm."""

    algorithm_kwargs = {}
    built = []

    def __init__(self):
        self.calls = [("PPOConfig", (), {})]
        self.callbacks_class = None

    def _record(name):
        def call(self, *args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name == "callbacks":
                self.callbacks_class = args[0]
            if name == "build":
                algo = Algorithm(self, **type(self).algorithm_kwargs)
                type(self).built.append(algo)
                return algo
            return self
        return call

    rollouts = _record("rollouts")
    resources = _record("resources")
    environment = _record("environment")
    rl_module = _record("rl_module")
    training = _record("training")
    evaluation = _record("evaluation")
    callbacks = _record("callbacks")
    build = _record("build")

    @classmethod
    def overrides(cls, **kwargs):
        return dict(kwargs)

    def call(self, name):
        return [c for c in self.calls if c[0] == name][0]


def fresh_ppo_config(**algorithm_kwargs):
    cls = type("PPOConfig", (PPOConfig,), {"algorithm_kwargs": algorithm_kwargs, "built": []})
    return cls


class Catalog:
    def __init__(self):
        self.registered = []

    def register_custom_model(self, name, cls):
        self.registered.append((name, cls))
