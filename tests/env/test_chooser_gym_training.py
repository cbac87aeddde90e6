"""The selector environment under real RLlib: its checker over learned and
programmed children, and PPO with the masked policy network.

The learned children are the session's tiny CartPole checkpoints
(trained.py): a balancing skill (also one fed by two programmed skills) and
a learned selector over two programmed children.
"""
import sys
import uuid

import numpy as np
import pytest

import test_chooser_gym as fx
import trained
from tarvelion_core.agent.skill import ProgrammedSkill, SelectorRepeatType, SelectorSkill, SkillGroup
from tarvelion_core.grpc.client.client_config import ClientConfig
from tarvelion_core.sim.sim_manager import SimManager

pytestmark = pytest.mark.slow

MODEL_NAME = "tarvelion_action_masking_model"


def ppo_config(env_name, batch=200):
    from ray.rllib.algorithms.ppo import PPOConfig

    return (
        PPOConfig()
        .environment(env_name)
        .framework("torch")
        .rollouts(num_rollout_workers=1)
        .rl_module(_enable_rl_module_api=False)
        .training(_enable_learner_api=False, model={"custom_model": MODEL_NAME, "fcnet_hiddens": [16]},
                  train_batch_size=batch, sgd_minibatch_size=50, num_sgd_iter=2)
        .resources(num_gpus=0)
        .debugging(seed=0)
    )


@pytest.fixture(scope="module")
def sim_mgr(ray_local):
    import ray.cloudpickle
    from ray.rllib.models import ModelCatalog

    from tarvelion_ray.actor.actor import Actor
    from tarvelion_ray.model.policy_net import TorchSkillModel

    # The user classes live beside the tests, which workers cannot import.
    for module in (fx, trained, sys.modules[__name__]):
        ray.cloudpickle.register_pickle_by_value(module)
    ModelCatalog.register_custom_model(MODEL_NAME, TorchSkillModel)
    proxy = Actor(SimManager, "selector-sims-" + uuid.uuid4().hex[:8])
    yield proxy
    proxy.terminate()


def selector_bundle(children, fixed_order=True, feeding=(), groups=()):
    selector = SelectorSkill("picker", fx.SelectorTeacher, children, fixed_order=fixed_order,
                             repeat=SelectorRepeatType.REPEAT)
    return dict(id="selector-client", env_init="CartPole-v1", skill=selector, teacher_cls=fx.SelectorTeacher,
                sensors=fx.SENSORS, perceptors=[],
                skill_groups=list(groups) + [SkillGroup(f, selector) for f in feeding],
                child_agent_id_skill_map={c.get_name(): c for c in children})


def learned_children(paths, kind):
    programmed = ProgrammedSkill("pusher", fx.pusher(1))
    if kind == "fed skill":
        child = trained.balance_skill(paths["balance_fed"])
        return [child, programmed], trained.fed_skill_groups(child)
    if kind == "selector":
        return [trained.chooser_skill(paths["chooser"]), programmed], []
    return [trained.balance_skill(paths["balance"]), programmed], []


@pytest.mark.parametrize("kind, feeding", [("skill", False), ("fed skill", True), ("selector", False)])
def test_rllib_checker_passes_over_learned_and_programmed_children(trained_checkpoints, sim_mgr, kind, feeding):
    from ray.rllib.utils.pre_checks.env import check_env

    from tarvelion_ray.env.chooser_gym import EnvTarvelionSelector

    children, groups = learned_children(trained_checkpoints, kind)
    feeders = [ProgrammedSkill("feeder", fx.pusher(0))] if feeding else []
    settings = ClientConfig.model_validate(selector_bundle(children, feeding=feeders, groups=groups))
    env = EnvTarvelionSelector("run-selector-tests", sim_mgr, sim_mgr.create(), settings)
    check_env(env)
    obs, _ = env.reset()
    for action in (0, 0, 1, 1):
        if obs["action_mask"][action]:
            obs, *_ = env.step(action)
            assert env.observation_space.contains(obs)
    env.close()


def test_ppo_trains_with_the_mask_in_force(trained_checkpoints, sim_mgr):
    from ray.tune.registry import register_env

    from tarvelion_ray.env.chooser_gym import EnvTarvelionSelector

    def create(env_config):
        class MaskChecked(EnvTarvelionSelector):
            """Fails the run on a masked choice; counts the steps under a restrictive mask."""

            def reset(self, *, seed=None, options=None):
                obs, info = super().reset(seed=seed, options=options)
                self.last_mask = obs["action_mask"]
                return obs, info

            def step(self, action):
                if not self.last_mask[action]:
                    raise AssertionError("child %r chosen under mask %r" % (action, self.last_mask))
                restricted = not self.last_mask.all()
                result = super().step(action)
                self.last_mask = result[0]["action_mask"]
                if restricted:
                    key = "restricted-%s" % self.sim_id
                    self.sim_mgr.set_value(key, self.sim_mgr.get_value(key, 0) + 1)
                return result

        settings = ClientConfig.model_validate(env_config["tarvelion"])
        sim_id = sim_mgr.create()
        sim_mgr.set_value("selector-sim", sim_id)
        return MaskChecked("run-selector-tests", sim_mgr, sim_id, settings)

    register_env("selector-tests-selector", create)
    algo = ppo_config("selector-tests-selector").environment(
        env_config={"tarvelion": selector_bundle(learned_children(trained_checkpoints, "skill")[0])}).build()
    try:
        results = [algo.train() for _ in range(2)]
        # Learned children may balance for CartPole's whole 500 steps, so the
        # first episode can end only in the third iteration of 200 steps.
        while results[-1]["episodes_total"] == 0 and len(results) < 4:
            results.append(algo.train())
    finally:
        algo.stop()
    assert results[-1]["timesteps_total"] >= 400
    assert np.isfinite(results[-1]["episode_reward_mean"])
    restricted = sim_mgr.get_value("restricted-%s" % sim_mgr.get_value("selector-sim"), 0)
    assert restricted > 0  # the fixed-order mask really constrained the choices
