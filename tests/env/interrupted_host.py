"""A host program for the interrupt tests: it starts a Ray instance of its
own (whose shutdown at exit takes seconds, as a user's does), runs the
simulator manager behind the proxy and builds the registry.

    python interrupted_host.py NOTES MODE

MODE "train": trains a CartPole skill through SkillTrainer until it is
interrupted. "wait": makes one simulator and waits to be interrupted.
"end": makes one simulator and ends at once, so Ray shuts down at exit.
"lost": makes one simulator, loses the manager actor, lets a Ray task
create it again by name (as a rollout worker's proxy does) and make a
simulator there, then fails with a ValueError after stopping the simulators
in a `finally`, as the bundled example does.

NOTES receives one line per event, from every process: "create" and
"stop_all" for each call the manager receives, "training" once a rollout
worker has sampled 50 steps, "waiting" when the waiting host is ready, and
"exiting" when the interpreter starts its exit callbacks, right before
Ray's own shutdown, and "stopped-N" with the count that the "lost" host's
stop_all returned. The environment variable STOP_ALL_SECONDS makes
stop_all take that long.
"""
import atexit
import os
import sys
import time

import ray

NOTES, MODE = sys.argv[1:]


def note(event):
    with open(NOTES, "a") as f:
        f.write(event + "\n")


# Registered after Ray's own exit callback, so it runs just before it.
atexit.register(note, "exiting")

import torch  # noqa: E402

from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for  # noqa: E402
from tarvelion_core.agent.skill import Skill  # noqa: E402
from tarvelion_core.agent.skill.e_skill_type import ESkillType  # noqa: E402
from tarvelion_core.agent.teacher.teacher import Teacher  # noqa: E402
from tarvelion_core.config.runtime_config import RuntimeConfig  # noqa: E402
from tarvelion_core.sim.sim_manager import SimManager  # noqa: E402

from tarvelion_ray.actor.actor import Actor  # noqa: E402
from tarvelion_ray.env.gym_registry import EnvMgr  # noqa: E402
from tarvelion_ray.trainer.drill_loop import SkillTrainer  # noqa: E402


class NotingManager(SimManager):
    def create(self):
        note("create")
        return SimManager.create(self)

    def stop_all(self):
        note("stop_all")
        time.sleep(float(os.environ.get("STOP_ALL_SECONDS", "0")))
        return SimManager.stop_all(self)


class CountingTeacher(Teacher):
    def __init__(self):
        self.steps = 0

    def filtered_observation_space(self):
        return list(CARTPOLE_SENSOR_NAMES)

    def compute_reward(self, obs, action, sim_reward):
        self.steps += 1
        if self.steps == 50:
            note("training")
        return float(sim_reward)


torch.set_num_threads(1)
ray.init(num_cpus=2, include_dashboard=False, _node_ip_address="127.0.0.1",
         object_store_memory=80 * 1024 * 1024, log_to_driver=False)
mgr = Actor(NotingManager, "interrupted-host-mgr")
EnvMgr("run-1", mgr)

if MODE == "train":
    config = RuntimeConfig()
    config.runtime.workers = 1
    config.runtime.model.checkpoint_path = os.path.dirname(os.path.abspath(NOTES))
    skill = Skill("balance", CountingTeacher)
    SkillTrainer(skill, ESkillType.LEARNED, config, sensors_for(CARTPOLE_SENSOR_NAMES), [], []).train(1000)
elif MODE == "lost":
    mgr.create()
    ray.kill(ray.get_actor("interrupted-host-mgr"))  # the host's proxy keeps the dead handle
    while True:
        try:
            ray.get_actor("interrupted-host-mgr")
        except ValueError:
            break
        time.sleep(0.05)

    @ray.remote
    class RolloutWorker(object):
        def __init__(self, proxy):
            # Unpickled by Ray: the actor is created again, and lives as long
            # as this worker holds the proxy.
            self.proxy = proxy

        def create(self):
            return self.proxy.create()

    worker = RolloutWorker.remote(mgr)
    ray.get(worker.create.remote())
    try:
        raise ValueError("after the manager was lost")
    finally:
        note("stopped-%d" % mgr.stop_all())
else:
    mgr.create()
    if MODE == "wait":
        note("waiting")
        while True:
            time.sleep(0.1)
