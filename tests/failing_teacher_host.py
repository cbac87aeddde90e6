"""A host for the example's tests: it starts Ray with the bundled example's
own set-up, then trains a skill whose teacher fails in the rollout worker.

    python failing_teacher_host.py OUT
"""
import pathlib
import sys
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "examples"))

# Imported first, as the example sets its process up before Ray is imported.
import cartpole_skill as example  # noqa: E402

from gymnasium import spaces  # noqa: E402

from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for  # noqa: E402
from tarvelion_core.agent.skill import Skill  # noqa: E402
from tarvelion_core.agent.skill.e_skill_type import ESkillType  # noqa: E402
from tarvelion_core.agent.teacher.teacher import Teacher  # noqa: E402
from tarvelion_core.config.runtime_config import RuntimeConfig  # noqa: E402
from tarvelion_core.sim.sim_manager import SimManager  # noqa: E402

from tarvelion_ray.actor.actor import Actor  # noqa: E402
from tarvelion_ray.env.gym_registry import EnvMgr  # noqa: E402
from tarvelion_ray.trainer.drill_loop import SkillTrainer  # noqa: E402

REWARD_ERROR = "reward scale missing"


class BrokenRewardTeacher(Teacher):
    def filtered_observation_space(self):
        return list(CARTPOLE_SENSOR_NAMES)

    def compute_reward(self, obs, action, sim_reward):
        raise ValueError(REWARD_ERROR)


def main(out):
    example.start_ray(example.parse_args(["--workers", "1", "--envs-per-worker", "1"]))
    sim_mgr = Actor(SimManager, "failing-teacher-sims")
    EnvMgr("failing-teacher-" + uuid.uuid4().hex[:8], sim_mgr)
    config = RuntimeConfig()
    config.runtime.workers = 1
    config.runtime.envs_per_worker = 1
    config.runtime.model.checkpoint_path = out
    config.env.name = "gym"
    config.env.init = "CartPole-v1"
    skill = Skill("balance", BrokenRewardTeacher, action_space=spaces.Discrete(2))
    try:
        SkillTrainer(skill, ESkillType.LEARNED, config, sensors_for(CARTPOLE_SENSOR_NAMES), [], []).train(1)
    finally:
        sim_mgr.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
