"""A host program for the telemetry secrecy test: on a Ray instance of its
own it trains a CartPole skill whose env_init is a Mapping of the user's
holding a token, while the historian settings come from the environment
(TARVELION_HISTORIAN_MONIKER, TARVELION_HISTORIAN_TOPIC) and every process
appends its telemetry records to the file that TARVELION_TELEMETRY_FILE
names.

    python secrets_host.py CHECKPOINTS ITERATIONS TOKEN
"""
import os
import sys

import ray
import torch

from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import Skill
from tarvelion_core.agent.skill.e_skill_type import ESkillType
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.config.runtime_config import RuntimeConfig
from tarvelion_core.sim.sim_manager import SimManager

from tarvelion_ray.actor.actor import Actor
from tarvelion_ray.env.gym_registry import EnvMgr
from tarvelion_ray.trainer.drill_loop import SkillTrainer

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import user_mapping  # noqa: E402

# The workers cannot import the tests' modules: Ray hands them this one by value.
ray.cloudpickle.register_pickle_by_value(user_mapping)


class CartPoleTeacher(Teacher):
    def filtered_observation_space(self):
        return list(CARTPOLE_SENSOR_NAMES)


def main(checkpoints, iterations, token):
    torch.set_num_threads(1)
    ray.init(num_cpus=3, include_dashboard=False, _node_ip_address="127.0.0.1",
             object_store_memory=100 * 1024 * 1024)
    sim_mgr = Actor(SimManager, "secrets-host-simulators")
    EnvMgr("secrets-host", sim_mgr)
    config = RuntimeConfig()
    config.runtime.workers = 1
    config.runtime.envs_per_worker = 1
    config.runtime.model.checkpoint_path = checkpoints
    config.env.init = user_mapping.UserMapping({"gym_id": "CartPole-v1", "kwargs": {}, "token": token})
    try:
        skill = Skill("balance", CartPoleTeacher)
        trainer = SkillTrainer(skill, ESkillType.LEARNED, config, sensors_for(CARTPOLE_SENSOR_NAMES), [], [])
        trainer.train(int(iterations))
        trainer.algo.stop()
    finally:
        sim_mgr.stop_all()
    ray.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
