"""Train the skill "balance" on the bundled CartPole simulator, then run it.

The host side of a training run: the simulator manager as a named Ray actor
behind the blocking proxy, one simulator per environment, the skill's teacher
through TeacherProcessor, PPO with the masked policy network, the checkpoint
handed back to the skill, and the trained policy restored from it and run
for one episode.

    python examples/cartpole_skill.py [--iterations N] [--checkpoints DIR]
"""
import argparse
import logging
import os
import statistics
import tempfile

os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
# The example runs a single-node Ray on loopback.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")

import gymnasium as gym
import numpy as np
import ray
from gymnasium import spaces
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.models import ModelCatalog
from ray.tune.registry import register_env

from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import Skill
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.grpc.client.client import make as client_make
from tarvelion_core.sim.sim_manager import SimManager
from tarvelion_core.sim.sim_status_enum import SimStatus
from tarvelion_core.utils import grpc as grpc_util

from tarvelion_ray.actor.actor import Actor
from tarvelion_ray.env.coach_lens import TeacherProcessor
from tarvelion_ray.model.policy_net import TorchSkillModel, create_model_from_skill

MODEL_NAME = "tarvelion_action_masking_model"


class BalanceTeacher(Teacher):
    """Keep the pole up (the simulator's reward); the cart's position is left out of what the skill sees."""

    def filtered_observation_space(self):
        return ["cart_velocity", "pole_angle", "pole_angular_velocity"]


class SkillEnv(gym.Env):
    """One skill against one simulator of the manager, seen through its teacher."""

    def __init__(self, env_config):
        # The proxy arrives pickled and re-attaches to the manager by name.
        self.sim_mgr = env_config["sim_mgr"]
        self.sim_id = self.sim_mgr.create()
        self.client = client_make("example", self.sim_id, "gym", self.sim_mgr.sim_get_address(self.sim_id),
                                  env_config["env_init"])
        grpc_util.run(self.client.init)
        self.sim_mgr.set_sim_status(self.sim_id, SimStatus.SIM_CLIENT_CONNECTED)
        skill = env_config["skill"]
        self.teacher = TeacherProcessor(skill.get_teacher_cls(), env_config["sensors"], [])
        box = self.teacher.obs_info_to_filtered_observation_gym_space(self.client.observation_space)
        self.action_space = self.client.action_space
        self.observation_space = spaces.Dict({
            "observation": spaces.Tuple([box]),
            "action_mask": spaces.Box(0, 1, (self.action_space.n,), np.int8),
        })

    def _observation(self, sim_obs):
        filtered = self.teacher.obs_to_filtered_latent_space(sim_obs)
        flat = self.teacher.transform_sensor_space_to_obs_space(self.teacher.transform_obs(filtered, None))
        mask = self.teacher.compute_action_mask(flat, None)
        if mask is None:
            mask = np.ones(self.action_space.n, np.int8)
        return filtered, {"observation": (flat.astype(np.float32),), "action_mask": np.asarray(mask, np.int8)}

    def reset(self, *, seed=None, options=None):
        self.teacher.reset()
        sim_obs, info = grpc_util.run(self.client.reset)
        self._teacher_obs, obs = self._observation(sim_obs)
        return obs, info

    def step(self, action):
        action = self.teacher.transform_action(self._teacher_obs, action)
        sim_obs, sim_reward, terminated, truncated, info = grpc_util.run(self.client.step, [action])
        self._teacher_obs, obs = self._observation(sim_obs)
        reward = self.teacher.compute_reward(self._teacher_obs, action, sim_reward)
        done = self.teacher.compute_done(self._teacher_obs, action)
        return obs, reward, bool(terminated or done), bool(truncated), info

    def close(self):
        grpc_util.run(self.client.close)
        self.sim_mgr.set_sim_status(self.sim_id, SimStatus.SIM_STARTED)


def run_episode(policy, env_config):
    """One greedy episode of the restored policy; returns its reward."""
    env = SkillEnv(env_config)
    obs, _ = env.reset()
    total, done = 0.0, False
    while not done:
        action, _, _ = policy.compute_single_action(obs, explore=False)
        obs, reward, terminated, truncated, _ = env.step(action)
        total += reward
        done = terminated or truncated
    env.close()
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=8)
    parser.add_argument("--checkpoints", default=os.path.join(tempfile.gettempdir(), "tarvelion-example"))
    args = parser.parse_args()

    # RLlib announces the deprecation of the ModelV2 stack at every build.
    logging.getLogger("ray.rllib").setLevel(logging.ERROR)
    skill = Skill("balance", BalanceTeacher)
    ray.init(num_cpus=4, include_dashboard=False, _node_ip_address="127.0.0.1",
             object_store_memory=256 * 1024 * 1024, namespace="tarvelion-example")
    sim_mgr = Actor(SimManager, "example-sim-manager")
    env_config = {"skill": skill, "env_init": "CartPole-v1", "sensors": sensors_for(CARTPOLE_SENSOR_NAMES),
                  "sim_mgr": sim_mgr}
    register_env("example_skill_env", SkillEnv)
    ModelCatalog.register_custom_model(MODEL_NAME, TorchSkillModel)
    config = (
        PPOConfig()
        .environment("example_skill_env", env_config=env_config)
        .framework("torch")
        .rollouts(num_rollout_workers=1)
        .rl_module(_enable_rl_module_api=False)
        .training(_enable_learner_api=False, train_batch_size=2000, sgd_minibatch_size=128, num_sgd_iter=10,
                  model={"custom_model": MODEL_NAME})
        .resources(num_gpus=0)
    )
    algo = config.build()
    rewards = []
    for i in range(args.iterations):
        result = algo.train()
        rewards.append(result["episode_reward_mean"])
        print(f"iteration {i + 1}: episode_reward_mean={rewards[-1]:.1f}")
    saved = algo.save(os.path.join(args.checkpoints, skill.get_name()))
    path = getattr(getattr(saved, "checkpoint", saved), "path", saved)
    skill.set_checkpoint_directory(path)
    print(f"checkpoint of {skill.get_name()!r}: {skill.get_checkpoint_dir()}")
    print(f"reward: first {rewards[0]:.1f}, last {rewards[-1]:.1f}, mean {statistics.mean(rewards):.1f}")
    algo.stop()

    policy = create_model_from_skill(skill)
    print(f"restored {type(policy.model).__name__}; one greedy episode: reward {run_episode(policy, env_config):.1f}")
    print(f"simulators stopped: {sim_mgr.stop_all()}")
    ray.shutdown()


if __name__ == "__main__":
    main()
