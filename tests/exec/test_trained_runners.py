"""Runners on real restored policies: trained CartPole skills and a trained
selector run step by step in fresh gymnasium episodes pick what the restored
policy picks on the observations their training environment built."""
import gymnasium as gym
import pytest

import trained
from tarvelion_core.agent.skill import ProgrammedSelectorSkill

from tarvelion_ray.env.chooser_exec import SelectorProcessor
from tarvelion_ray.env.solo_runner import BaseSkillProcessor
from tarvelion_ray.model.policy_net import create_model_from_skill

from runner_doubles import keep_raw_observations

pytestmark = pytest.mark.slow

SEEDS = (0, 1)


def run_episode(seed, act):
    """Plays one CartPole episode with `act(obs)`; returns the observations seen."""
    env = gym.make("CartPole-v1")
    obs, _ = env.reset(seed=seed)
    seen = []
    while True:
        seen.append(obs)
        obs, _, terminated, truncated, _ = env.step(act(obs))
        if terminated or truncated:
            return seen


@pytest.mark.parametrize("layout", ["balance", "balance_fed"])
def test_trained_skill_picks_the_policys_actions(trained_checkpoints, layout):
    """Fresh episodes of the skill's own training environment: at every step the
    runner, given the raw simulator observation, acts as the restored policy
    acts on the observation the environment returned."""
    skill = trained.balance_skill(trained_checkpoints[layout])
    env = trained.make_env(trained.skill_bundle(layout, skill))
    raw = keep_raw_observations(env)
    groups = trained.fed_skill_groups(skill) if layout == "balance_fed" else []
    runner = BaseSkillProcessor(skill, trained.sensors(), [], groups)
    reference = create_model_from_skill(trained.balance_skill(trained_checkpoints[layout]))

    picked = []
    for seed in SEEDS:
        obs, _ = env.reset(seed=seed)
        steps = 0
        while True:
            action = runner.compute_single_action(raw[-1])
            assert action == reference.compute_single_action(obs, explore=False)[0]
            picked.append(int(action))
            obs, _, terminated, truncated, _ = env.step(action)
            steps += 1
            if terminated or truncated:
                break
        assert steps > 5 and runner.is_done() is False
    assert set(picked) == {0, 1}, "the trained policy should use both actions"


@pytest.mark.parametrize("fixed_order", [False, True])
def test_trained_selector_picks_the_policys_children(trained_checkpoints, fixed_order):
    skill = trained.chooser_skill(trained_checkpoints["chooser"], fixed_order=fixed_order)
    runner = SelectorProcessor(skill, skill.get_children_skills(), trained.sensors(), [], [])
    reference = create_model_from_skill(trained.chooser_skill(trained_checkpoints["chooser"]))

    chosen, expected = [], []

    def act(obs):
        action = runner.compute_single_action(obs)
        chosen.append(runner.prev_selector_action)
        expected.append(reference.compute_single_action(trained.layout_observation("chooser", obs),
                                                        explore=False)[0])
        # child i pushes the cart with action i
        assert action == int(chosen[-1])
        return action

    run_episode(SEEDS[0], act)
    if fixed_order:
        # The episode's first choice is free, as after the training
        # environment's reset; programmed children never report done, so the
        # fixed order then keeps that child alone, and the network obeys the mask.
        assert int(chosen[0]) == int(expected[0])
        assert len(set(int(c) for c in chosen)) == 1 and set(int(e) for e in expected) == {0, 1}
    else:
        assert [int(c) for c in chosen] == [int(e) for e in expected]


def test_trained_skill_under_a_selector(trained_checkpoints):
    """A learned child with feeding skills runs inside a programmed selector."""
    child = trained.balance_skill(trained_checkpoints["balance_fed"], name="balance_fed")
    groups = trained.fed_skill_groups(child)
    sel = ProgrammedSelectorSkill("top", trained.PushLeft, [child, trained.push_children()[1]])
    runner = SelectorProcessor(sel, sel.get_children_skills(), trained.sensors(), [], groups)
    reference = create_model_from_skill(child)

    def act(obs):
        action = runner.compute_single_action(obs)
        assert int(action) == int(reference.compute_single_action(
            trained.layout_observation("balance_fed", obs), explore=False)[0])
        return action

    assert len(run_episode(SEEDS[1], act)) > 5
    assert isinstance(runner.child_skill_processors["balance_fed"], BaseSkillProcessor)
    assert len(runner.child_skill_processors["balance_fed"].skill_group_skill_processor) == 2
