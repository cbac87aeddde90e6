"""Train an agent on the bundled CartPole simulator, demonstrate it, and
train a selector over two skills.

What a host program does with tarvelion_ray:

1. run the simulator manager as a named Ray actor behind the blocking proxy;
2. create the environment registry (one simulator per environment);
3. train the learned skill "balance" with SkillTrainer: its teacher shapes
   reward, success and termination; sensors name CartPole's observation and
   a perceptor adds the pole's lean. The skill has no scenarios to master,
   so after its iterations the trainer warns that it has not mastered every
   scenario and marks it done;
4. record a demonstration of the trained skill with SkillDemo;
5. train the selector "chooser", which picks at every step either the
   programmed skill "nudge" or the learned "balance", with
   SkillTrainerSelector.

    python examples/cartpole_skill.py [--iterations N] [--selector-iterations N]
                                      [--workers N] [--envs-per-worker N] [--out DIR]
                                      [--address HOST:PORT]

Without --address (or RAY_ADDRESS) it starts a local Ray on loopback; with
one it runs on that cluster, where --out must be storage mounted at the same
path on every node. The workers' error and warning lines (a failing teacher
hook's among them) and Ray's scheduling warnings show on its output.
"""
import argparse
import importlib
import logging
import os
import sys
import time
import uuid
import warnings

os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
# A single-node Ray with every component on loopback.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
# Frames are drawn off-screen.
os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
os.environ.setdefault("SDL_AUDIODRIVER", "dummy")
# Keep the libraries' deprecation notices and warnings out of the progress
# output, here and in the worker processes, whose output reaches this one.
os.environ.setdefault("PYTHONWARNINGS", "ignore::DeprecationWarning,ignore::UserWarning")
# What the workers rely on, handed to them through the job's runtime
# environment: the workers of an existing cluster do not inherit this one.
WORKER_ENV_VARS = ("SDL_VIDEODRIVER", "SDL_AUDIODRIVER", "PYTHONWARNINGS")
warnings.simplefilter("ignore", DeprecationWarning)
warnings.simplefilter("ignore", UserWarning)

import ray


def quiet_libraries():
    """Ray's and RLlib's notices stay below errors. Importing Ray, starting
    it and building an algorithm all reset their loggers' levels, so RLlib's
    own handler drops them as well."""
    for name in ("ray", "ray.rllib"):
        logging.getLogger(name).setLevel(logging.ERROR)
    for handler in logging.getLogger("ray.rllib").handlers:
        if not any(isinstance(f, _ErrorsOnly) for f in handler.filters):
            handler.addFilter(_ErrorsOnly())


class _ErrorsOnly(logging.Filter):
    def filter(self, record):
        return record.levelno >= logging.ERROR


def quiet_worker():
    """Runs in every worker process of the job before its first task. The
    workers' output reaches the host, so the libraries' notices are turned
    off here, where they are made; the lines of tarvelion_ray and of the
    user's hooks keep their levels."""
    import importlib.util
    import logging

    # Ray's info lines.
    logging.getLogger("ray").setLevel(logging.ERROR)
    # RLlib's notices (deprecations, settings it overrides). Every rollout
    # worker sets "ray.rllib" back to the algorithm's log level, so the level
    # goes on each of its subpackages, which that leaves alone.
    rllib = importlib.util.find_spec("ray.rllib")
    if rllib is not None:
        import pkgutil

        for module in pkgutil.iter_modules(rllib.submodule_search_locations):
            logging.getLogger("ray.rllib." + module.name).setLevel(logging.ERROR)
    # MoviePy announces every video the demonstration records in four lines
    # and a progress bar; gymnasium's recorder asks it for that "bar" logger.
    try:
        import proglog
    except ImportError:
        return
    announcing = proglog.default_bar_logger

    def default_bar_logger(logger, *args, **kwargs):
        return announcing(None if logger == "bar" else logger, *args, **kwargs)

    proglog.default_bar_logger = default_bar_logger


# RLlib logs deprecation notices while it is imported.
quiet_libraries()
import torch
from gymnasium import spaces

from tarvelion_core.agent.controller.controller import Controller
from tarvelion_core.agent.perceptor.perceptor import Perceptor
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import ProgrammedSkill, SelectorSkill, Skill
from tarvelion_core.agent.skill.e_skill_type import ESkillType
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.config.runtime_config import RuntimeConfig
from tarvelion_core.sim.sim_manager import SimManager

from tarvelion_ray.actor.actor import Actor
from tarvelion_ray.env.gym_registry import EnvMgr
from tarvelion_ray.showcase import SkillDemo
from tarvelion_ray.trainer.chooser_drill import SkillTrainerSelector
from tarvelion_ray.trainer.drill_loop import SkillTrainer

quiet_libraries()

# An episode that keeps the pole up this long is a success and ends there.
GOAL_STEPS = 200

# What recording the demonstration takes: gymnasium draws CartPole's frames
# with pygame, and its recorder writes them with MoviePy through imageio-ffmpeg.
VIDEO_MODULES = ("pygame", "moviepy.video.io.ImageSequenceClip", "imageio_ffmpeg")
CONSTRAINTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "constraints.txt")


class PoleLean(Perceptor):
    """Where the pole is heading: its angle plus a share of its angular
    velocity."""

    def perceive(self, sensor_space):
        return {"pole_lean": float(sensor_space["pole_angle"] + 0.5 * sensor_space["pole_angular_velocity"])}


class BalanceTeacher(Teacher):
    """Keep the pole up for GOAL_STEPS steps without leaving the middle of
    the track."""

    def __init__(self):
        self.steps = 0

    def filtered_observation_space(self):
        return ["cart_position", "cart_velocity", "pole_angle", "pole_angular_velocity", "pole_lean"]

    def compute_reward(self, obs, action, sim_reward):
        self.steps += 1
        return float(sim_reward)

    def compute_success_criteria(self, obs, action):
        return self.steps >= GOAL_STEPS

    def compute_termination(self, obs, action):
        return abs(obs["cart_position"]) > 2.0


class ChooserTeacher(BalanceTeacher):
    """The selector is judged like the skills it chooses from."""


class NudgeController(Controller):
    """Pushes the cart under the pole's lean."""

    def filtered_observation_space(self):
        return ["pole_lean"]

    def compute_action(self, obs):
        return 1 if obs["pole_lean"] > 0 else 0


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--iterations", type=int, default=12,
                        help="training iterations of the skill 'balance' (default: %(default)s)")
    parser.add_argument("--selector-iterations", type=int, default=2,
                        help="training iterations of the selector 'chooser' (default: %(default)s)")
    parser.add_argument("--workers", type=int, default=3,
                        help="rollout workers of each training run (default: %(default)s)")
    parser.add_argument("--envs-per-worker", type=int, default=2,
                        help="environments per rollout worker (default: %(default)s)")
    parser.add_argument("--out", default="example-output",
                        help="folder for checkpoints and videos; on a cluster, storage at the same path on every node "
                             "(default: %(default)s)")
    address = os.environ.get("RAY_ADDRESS") or None
    shown = repr(address).replace("%", "%%") if address else "not set"
    parser.add_argument("--address", default=address,
                        help="address of an existing Ray cluster to run on; without one, a local Ray on loopback "
                             "(default: $RAY_ADDRESS, %s)" % shown)
    return parser.parse_args(argv)


def missing_video_packages():
    """The one line that says what recording the demonstration lacks and how
    to install it, or None when it lacks nothing. Checked before anything
    starts: without it the demonstration would fail only after the training."""
    for name in VIDEO_MODULES:
        try:
            importlib.import_module(name)
        except ImportError as e:
            constraints = os.path.relpath(CONSTRAINTS)
            if constraints.startswith(os.pardir):
                constraints = CONSTRAINTS
            install = "pip install %s'tarvelion_ray[video]'" % (
                "-c %s " % constraints if os.path.exists(CONSTRAINTS) else "")
            return "cannot record the demonstration's videos: %s; install the video packages with: %s" % (e, install)
    return None


def start_ray(args):
    """Starts a local Ray, or joins the cluster at args.address, with the
    example's log set-up: the workers' output reaches this process (so does
    the autoscaler's word that a worker cannot be scheduled), their
    libraries' notices silenced by quiet_worker."""
    if __name__ != "__main__":
        # The workers cannot import this file as a module; a host that
        # imported it hands them its set-up by value.
        ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    runtime_env = {"env_vars": {name: os.environ[name] for name in WORKER_ENV_VARS},
                   "worker_process_setup_hook": quiet_worker}
    # "local" is Ray's own word for starting a Ray of this process's own.
    if args.address and args.address != "local":
        # The cluster's nodes bring their own resources.
        ray.init(address=args.address, runtime_env=runtime_env, log_to_driver=True, logging_level=logging.ERROR)
    else:
        ray.init(num_cpus=2 * (args.workers + 2), include_dashboard=False, _node_ip_address="127.0.0.1",
                 runtime_env=runtime_env, log_to_driver=True, logging_level=logging.ERROR)
    quiet_libraries()
    # The SDK's handler prints the package's lines once; the root logger,
    # which a library may have configured, does not repeat them.
    logging.getLogger("tarvelion_ray").propagate = False


def main(argv=None):
    args = parse_args(argv)
    missing = missing_video_packages()
    if missing:
        print(missing, file=sys.stderr)
        return 1
    out = os.path.abspath(args.out)
    video_dir = os.path.join(out, "videos")
    os.makedirs(video_dir, exist_ok=True)
    # PPO learns in this process on a small network: one thread is as fast as
    # a pool, and a pool stalls badly when the rollout workers load the cores.
    torch.set_num_threads(1)

    started = time.time()
    start_ray(args)
    sim_mgr = Actor(SimManager, "example-sim-manager")
    EnvMgr("example-" + uuid.uuid4().hex[:8], sim_mgr)

    config = RuntimeConfig()
    config.runtime.workers = args.workers
    config.runtime.envs_per_worker = args.envs_per_worker
    config.runtime.model.checkpoint_path = os.path.join(out, "checkpoints")
    config.env.name = "gym"
    config.env.init = "CartPole-v1"
    sensors = sensors_for(CARTPOLE_SENSOR_NAMES)
    perceptors = [PoleLean("pole_lean")]

    try:
        balance = Skill("balance", BalanceTeacher, action_space=spaces.Discrete(2))
        trainer = SkillTrainer(balance, ESkillType.LEARNED, config, sensors, perceptors, [])
        trainer.train(args.iterations)
        # The host frees what a finished training run holds.
        trainer.algo.stop()

        demo = SkillDemo(balance, {"env": {"name": config.env.name, "init": config.env.init}}, sensors, perceptors)
        demo.demo(video_dir)

        nudge = ProgrammedSkill("nudge", NudgeController, action_space=spaces.Discrete(2))
        chooser = SelectorSkill("chooser", ChooserTeacher, [nudge, balance])
        SkillTrainerSelector(chooser, ESkillType.SELECTOR, config, sensors, perceptors, []).train(
            args.selector_iterations)
    finally:
        stopped = sim_mgr.stop_all()

    videos = sorted(name for name in os.listdir(video_dir) if name.endswith(".mp4"))
    print()
    print("checkpoint of 'balance': %s" % balance.get_checkpoint_dir())
    print("checkpoint of 'chooser': %s" % chooser.get_checkpoint_dir())
    print("videos of the demonstration: %s (%d files)" % (video_dir, len(videos)))
    print("simulators stopped: %d; done in %.0f s" % (stopped, time.time() - started))
    ray.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
