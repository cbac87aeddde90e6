"""Runners on real restored policies: trained CartPole skills and a trained
selector run step by step in fresh gymnasium episodes pick what the restored
policy picks on the observations their training environment built."""
import gymnasium as gym
import numpy as np
import pytest

import trained
from tarvelion_core.agent.skill import ProgrammedSelectorSkill

from tarvelion_ray.env.chooser_exec import SelectorProcessor
from tarvelion_ray.env.solo_runner import BaseSkillProcessor
from tarvelion_ray.model.policy_net import create_model_from_skill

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
    skill = trained.balance_skill(trained_checkpoints[layout])
    groups = trained.fed_skill_groups(skill) if layout == "balance_fed" else []
    runner = BaseSkillProcessor(skill, trained.sensors(), [], groups)
    reference = create_model_from_skill(trained.balance_skill(trained_checkpoints[layout]))

    for seed in SEEDS:
        picked, expected = [], []

        def act(obs):
            picked.append(runner.compute_single_action(obs))
            expected.append(reference.compute_single_action(trained.layout_observation(layout, obs),
                                                            explore=False)[0])
            return picked[-1]

        seen = run_episode(seed, act)
        assert len(picked) == len(seen) > 5
        assert [int(a) for a in picked] == [int(a) for a in expected]
        assert runner.is_done() is False
    assert len(set(int(a) for a in picked)) == 2, "the trained policy should use both actions"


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
        # Programmed children never report done: the fixed order keeps child 0
        # enabled alone, and the restored network obeys the mask.
        assert set(int(c) for c in chosen) == {0} and set(int(e) for e in expected) == {0, 1}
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
