"""The pinned runtime set: RLlib's ModelV2/Policy stack trains, saves and restores."""
import pytest


@pytest.mark.slow
def test_ppo_on_the_modelv2_stack_trains_saves_and_restores(ray_local, tmp_path):
    from ray.rllib.algorithms.algorithm import Algorithm
    from ray.rllib.algorithms.ppo import PPOConfig

    config = (
        PPOConfig()
        .environment("CartPole-v1")
        .framework("torch")
        .rollouts(num_rollout_workers=1)
        .rl_module(_enable_rl_module_api=False)
        .training(_enable_learner_api=False, train_batch_size=256, sgd_minibatch_size=64, num_sgd_iter=2)
        .resources(num_gpus=0)
    )
    algo = config.build()
    try:
        result = algo.train()
        assert result["training_iteration"] == 1
        assert result["timesteps_total"] >= 256
        saved = algo.save(str(tmp_path / "ckpt"))
        weights = algo.get_policy().get_weights()
    finally:
        algo.stop()

    path = getattr(saved, "checkpoint", saved)
    path = getattr(path, "path", path)
    restored = Algorithm.from_checkpoint(path)
    try:
        policy = restored.get_policy()
        # a ModelV2 policy, not an RLModule one
        assert type(policy).__name__ == "PPOTorchPolicy"
        for name, value in weights.items():
            assert (policy.get_weights()[name] == value).all()
    finally:
        restored.stop()
