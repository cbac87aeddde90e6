"""A host program for the cluster tests. On the Ray cluster at the address it
is given, it trains the skill "balance" into the runtime configuration's
default checkpoint folder, which is relative ("./checkpoints"), and then a
selector over it, whose environments restore "balance" from that checkpoint
wherever they run. Prints both checkpoint paths.

    python cluster_host.py ADDRESS
"""
import os
import sys

os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")

import ray
import torch
from gymnasium import spaces

from tarvelion_core.agent.controller.controller import Controller
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import ProgrammedSkill, SelectorSkill, Skill
from tarvelion_core.agent.skill.e_skill_type import ESkillType
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.config.runtime_config import RuntimeConfig
from tarvelion_core.sim.sim_manager import SimManager

from tarvelion_ray.actor.actor import Actor
from tarvelion_ray.env.gym_registry import EnvMgr
from tarvelion_ray.trainer.chooser_drill import SkillTrainerSelector
from tarvelion_ray.trainer.drill_loop import SkillTrainer


class CartPoleTeacher(Teacher):
    def filtered_observation_space(self):
        return list(CARTPOLE_SENSOR_NAMES)


class PushRight(Controller):
    def filtered_observation_space(self):
        return ["cart_position"]

    def compute_action(self, obs):
        return 1


def main(address):
    # PPO learns here on a small network; torch's thread pool stalls when
    # the workers load the cores.
    torch.set_num_threads(1)
    ray.init(address=address, log_to_driver=False)
    sim_mgr = Actor(SimManager, "cluster-host-simulators")
    EnvMgr("cluster-host", sim_mgr)
    config = RuntimeConfig()
    config.runtime.workers = 1
    config.runtime.envs_per_worker = 1
    sensors = sensors_for(CARTPOLE_SENSOR_NAMES)
    try:
        balance = Skill("balance", CartPoleTeacher, action_space=spaces.Discrete(2))
        trainer = SkillTrainer(balance, ESkillType.LEARNED, config, sensors, [], [])
        trainer.train(1)
        trainer.algo.stop()
        push = ProgrammedSkill("push", PushRight, action_space=spaces.Discrete(2))
        chooser = SelectorSkill("chooser", CartPoleTeacher, [push, balance])
        SkillTrainerSelector(chooser, ESkillType.SELECTOR, config, sensors, [], []).train(1)
    finally:
        sim_mgr.stop_all()
    print(balance.get_checkpoint_dir())
    print(chooser.get_checkpoint_dir())
    ray.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
