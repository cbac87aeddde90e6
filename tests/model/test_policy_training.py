"""PPO with TorchSkillModel on a masked task, and restoring the trained policy.

One short training run is shared by every test of this file: it must learn
(the mean reward rises well above a random policy's) without ever taking a
masked action (the environment raises on one, which fails the run).
"""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import masked_env
from masked_env import EPISODE_STEPS, MaskedTargetEnv

pytestmark = pytest.mark.slow

MODEL_NAME = "tarvelion_action_masking_model"
ENV_NAME = "tarvelion_test_masked_target"
MAX_ITERATIONS = 15
LEARNED_REWARD = 0.9 * EPISODE_STEPS
QUERY_SEEDS = range(40)


def masked_random_reward(episodes=200):
    """Mean episode reward of a policy that picks uniformly among the allowed actions."""
    env = MaskedTargetEnv()
    rng = np.random.default_rng(0)
    total = 0.0
    for seed in range(episodes):
        obs, _ = env.reset(seed=seed)
        done = False
        while not done:
            action = rng.choice(np.flatnonzero(obs["action_mask"]))
            obs, reward, done, _, _ = env.step(action)
            total += reward
    return total / episodes


@pytest.fixture(scope="module")
def trained(ray_local, tmp_path_factory):
    import ray.cloudpickle
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.models import ModelCatalog
    from ray.tune.registry import register_env

    from tarvelion_ray.model.policy_net import TorchSkillModel

    # The fixture environment lives beside the tests, which the workers cannot
    # import: it travels to them by value.
    ray.cloudpickle.register_pickle_by_value(masked_env)
    register_env(ENV_NAME, lambda config: masked_env.MaskedTargetEnv(config))
    ModelCatalog.register_custom_model(MODEL_NAME, TorchSkillModel)

    config = (
        PPOConfig()
        .environment(ENV_NAME)
        .framework("torch")
        .rollouts(num_rollout_workers=1)
        .rl_module(_enable_rl_module_api=False)
        .training(
            _enable_learner_api=False,
            model={"custom_model": MODEL_NAME, "fcnet_hiddens": [64, 64]},
            train_batch_size=500,
            sgd_minibatch_size=125,
            num_sgd_iter=10,
            lr=1e-3,
            kl_coeff=0.0,
        )
        .resources(num_gpus=0)
        .debugging(seed=0)
    )
    algo = config.build()
    rewards = []
    for _ in range(MAX_ITERATIONS):
        rewards.append(algo.train()["episode_reward_mean"])
        if rewards[-1] >= LEARNED_REWARD:
            break
    checkpoint_dir = str(tmp_path_factory.mktemp("masked-target-skill"))
    algo.save(checkpoint_dir)
    yield algo, rewards, checkpoint_dir
    algo.stop()


def skill_with(checkpoint_dir):
    from tarvelion_core.agent.skill.skill import Skill

    return Skill("masked-target", teacher_cls=object, checkpoint_dir=checkpoint_dir)


def query_observations():
    env = MaskedTargetEnv()
    return [env.reset(seed=seed)[0] for seed in QUERY_SEEDS]


def test_ppo_learns_and_never_takes_a_masked_action(trained):
    _, rewards, _ = trained
    random_reward = masked_random_reward()
    assert random_reward == pytest.approx(EPISODE_STEPS / 2, abs=0.5)
    assert rewards[-1] >= LEARNED_REWARD, rewards


def test_loader_restores_the_trained_policy(trained):
    from tarvelion_ray.model.policy_net import TorchSkillModel, create_model_from_skill

    algo, _, checkpoint_dir = trained
    policy = create_model_from_skill(skill_with(checkpoint_dir))
    assert isinstance(policy.model, TorchSkillModel)

    # The restored policy is queried with the environment's raw observations,
    # the algorithm with the one-hot encodings it trains on: same choices.
    for obs in query_observations():
        action = policy.compute_single_action(obs, explore=False)[0]
        assert action == algo.compute_single_action(obs, explore=False)
        assert obs["action_mask"][action] == 1

    # Played greedily it keeps to the allowed actions and earns what training did.
    env = MaskedTargetEnv()
    total = 0.0
    for seed in range(20):
        obs, _ = env.reset(seed=1000 + seed)
        done = False
        while not done:
            obs, reward, done, _, _ = env.step(policy.compute_single_action(obs, explore=False)[0])
            total += reward
    assert total / 20 >= LEARNED_REWARD


def test_each_call_restores_an_independent_policy(trained):
    import torch

    from tarvelion_ray.model.policy_net import create_model_from_skill

    _, _, checkpoint_dir = trained
    skill = skill_with(checkpoint_dir)
    first = create_model_from_skill(skill)
    second = create_model_from_skill(skill)
    assert first is not second and first.model is not second.model

    before = {k: v.clone() for k, v in second.model.state_dict().items()}
    with torch.no_grad():
        for parameter in first.model.parameters():
            parameter.zero_()
    after = second.model.state_dict()
    assert all(torch.equal(before[k], after[k]) for k in before)


def test_a_fresh_process_restores_without_registering_first(trained):
    """Outside a training run nothing registered the model name: the loader does."""
    algo, _, checkpoint_dir = trained
    script = textwrap.dedent(
        """
        import json, sys
        sys.path.insert(0, sys.argv[1])
        from ray.tune.registry import RLLIB_MODEL, _global_registry
        from masked_env import MaskedTargetEnv
        from tarvelion_core.agent.skill.skill import Skill
        from tarvelion_ray.model.policy_net import create_model_from_skill

        assert not _global_registry.contains(RLLIB_MODEL, "tarvelion_action_masking_model")
        policy = create_model_from_skill(Skill("masked-target", object, checkpoint_dir=sys.argv[2]))
        env = MaskedTargetEnv()
        actions = [int(policy.compute_single_action(env.reset(seed=s)[0], explore=False)[0])
                   for s in range(int(sys.argv[3]))]
        print("ACTIONS " + json.dumps(actions))
        """
    )
    count = 10
    done = subprocess.run(
        [sys.executable, "-c", script, os.path.dirname(masked_env.__file__), checkpoint_dir, str(count)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    line = [l for l in done.stdout.splitlines() if l.startswith("ACTIONS ")][-1]
    actions = json.loads(line[len("ACTIONS "):])
    expected = [int(algo.compute_single_action(obs, explore=False)) for obs in query_observations()[:count]]
    assert actions == expected

