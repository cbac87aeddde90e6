"""A host whose Ray of its own has 2 CPUs, all of which one algorithm takes
(one rollout worker and the evaluation worker).

    python free_cpus_host.py NOTES

Builds the algorithm of "first" and stops it, builds the one of "second"
right after and keeps it running, then builds the one of "third", which
cannot get its CPUs and waits until the host is interrupted. NOTES receives
"third-building" before that build and "third-built" after it.
"""
import logging
import os
import sys

import ray

NOTES = sys.argv[1]


def note(event):
    with open(NOTES, "a") as f:
        f.write(event + "\n")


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


class PoleTeacher(Teacher):
    def filtered_observation_space(self):
        return list(CARTPOLE_SENSOR_NAMES)


# The package's lines once, through the SDK's handler, as a host has them.
logging.getLogger("tarvelion_ray").propagate = False
torch.set_num_threads(1)
ray.init(num_cpus=2, include_dashboard=False, _node_ip_address="127.0.0.1",
         object_store_memory=80 * 1024 * 1024, log_to_driver=False)
EnvMgr("free-cpus", Actor(SimManager, "free-cpus-host-mgr"))

config = RuntimeConfig()
config.runtime.workers = 1
config.runtime.envs_per_worker = 1
config.runtime.model.checkpoint_path = os.path.dirname(os.path.abspath(NOTES))


def trainer(name):
    return SkillTrainer(Skill(name, PoleTeacher), ESkillType.LEARNED, config, sensors_for(CARTPOLE_SENSOR_NAMES),
                        [], [])


# train(0) builds the algorithm and saves it, with no iteration.
first = trainer("first")
first.train(0)
first.algo.stop()
second = trainer("second")
second.train(0)
note("third-building")
trainer("third").train(0)
note("third-built")
