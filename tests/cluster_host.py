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

from tarvelion_core.agent.skill import ProgrammedSkill, SelectorSkill
from tarvelion_core.agent.skill.e_skill_type import ESkillType
from tarvelion_core.config.runtime_config import RuntimeConfig
from tarvelion_core.sim.sim_manager import SimManager

from tarvelion_ray.actor.actor import Actor
from tarvelion_ray.env.gym_registry import EnvMgr
from tarvelion_ray.trainer.chooser_drill import SkillTrainerSelector
from tarvelion_ray.trainer.drill_loop import SkillTrainer

import trained


def main(address):
    # PPO learns here on a small network; torch's thread pool stalls when
    # the workers load the cores.
    torch.set_num_threads(1)
    # The workers cannot import the tests' modules.
    ray.cloudpickle.register_pickle_by_value(trained)
    ray.init(address=address, log_to_driver=False)
    sim_mgr = Actor(SimManager, "cluster-host-simulators")
    EnvMgr("cluster-host", sim_mgr)
    config = RuntimeConfig()
    config.runtime.workers = 1
    config.runtime.envs_per_worker = 1
    sensors = trained.sensors()
    try:
        balance = trained.balance_skill()
        trainer = SkillTrainer(balance, ESkillType.LEARNED, config, sensors, [], [])
        trainer.train(1)
        trainer.algo.stop()
        push = ProgrammedSkill("push", trained.PushRight, action_space=trained.CARTPOLE_ACTIONS)
        chooser = SelectorSkill("chooser", trained.CartPoleTeacher, [push, balance])
        SkillTrainerSelector(chooser, ESkillType.SELECTOR, config, sensors, [], []).train(1)
    finally:
        sim_mgr.stop_all()
    print(balance.get_checkpoint_dir())
    print(chooser.get_checkpoint_dir())
    ray.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
