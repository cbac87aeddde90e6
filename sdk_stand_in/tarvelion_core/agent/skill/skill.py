"""Skill objects: what an agent can learn or be programmed to do.

- ``Skill``: learned with PPO under a teacher class.
- ``ProgrammedSkill``: computed by a controller class; nothing to learn.
- ``SelectorSkill``: learns which child skill to run (its action is the
  child's index in ``children``).
- ``ProgrammedSelectorSkill``: a selector whose choice a controller computes.
- ``SkillGroup(first, second)``: ``first``'s action feeds ``second``'s
  observation.

Curriculum: a skill walks through its scenarios in order. It is done
training once it has passed the last one, or once ``done_training`` is set.
``handle_curriculum(result)`` advances it when the training result's mean
episode reward reaches ``target_reward``.

Skills hold only plain attributes, so pickle and cloudpickle copy them to
Ray workers; progress made on a worker's copy stays on that copy.
"""

import math

from tarvelion_core.agent.skill.e_skill_type import ESkillType, SelectorRepeatType


def _reward_mean(result):
    """The mean episode reward of an RLlib training result, or None."""
    if not hasattr(result, "get"):
        return None
    value = result.get("episode_reward_mean")
    if value is None:
        sampler = result.get("sampler_results")
        value = sampler.get("episode_reward_mean") if hasattr(sampler, "get") else None
    try:
        value = float(value)
    except (TypeError, ValueError):
        return None
    return None if math.isnan(value) else value


class Skill(object):
    """A learned skill trained under ``teacher_cls``."""

    skill_type = ESkillType.LEARNED

    def __init__(self, name, teacher_cls, scenarios=None, action_space=None,
                 target_reward=None, checkpoint_dir=None):
        if not isinstance(name, str) or not name:
            raise ValueError("a skill needs a non-empty text name, got %r" % (name,))
        self.name = name
        self.teacher_cls = teacher_cls
        self.scenarios = list(scenarios) if scenarios else []
        self.scenario_index = 0
        self.action_space = action_space
        self.target_reward = target_reward
        self.checkpoint_dir = checkpoint_dir
        self.done_training = False

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.name)

    def get_name(self):
        return self.name

    def get_skill_type(self):
        return self.skill_type

    def get_action_space(self):
        return self.action_space

    def set_action_space(self, value):
        self.action_space = value

    def get_teacher_cls(self):
        return self.teacher_cls

    def is_controller(self):
        return False

    def is_selector_skill(self):
        return False

    def get_children_skills(self):
        return []

    def is_fixed_order(self):
        return False

    def is_repeat(self):
        return SelectorRepeatType.REPEAT

    def Fis_repeat(self):
        return self.is_repeat()

    # Checkpoints

    def get_checkpoint_dir(self):
        return self.checkpoint_dir

    def set_checkpoint_directory(self, path):
        self.checkpoint_dir = path

    # Curriculum

    def get_scenarios(self):
        return list(self.scenarios)

    def get_current_scenario(self):
        """The scenario being trained; the last one once all are passed;
        None for a skill without scenarios."""
        if not self.scenarios:
            return None
        return self.scenarios[min(self.scenario_index, len(self.scenarios) - 1)]

    def move_to_next_scenario(self):
        """Pass the current scenario and return the new current one.
        Passing the last one finishes training."""
        if self.scenario_index < len(self.scenarios):
            self.scenario_index += 1
        if self.scenario_index >= len(self.scenarios):
            self.done_training = True
        return self.get_current_scenario()

    def is_done_training(self):
        return bool(self.done_training) or (
            bool(self.scenarios) and self.scenario_index >= len(self.scenarios))

    def handle_curriculum(self, result):
        """Look at one RLlib training result: when its mean episode reward
        reaches ``target_reward``, pass the current scenario (or, without
        scenarios, finish training). Returns nothing."""
        if self.target_reward is None or self.is_done_training():
            return None
        reward = _reward_mean(result)
        if reward is not None and reward >= self.target_reward:
            self.move_to_next_scenario()
        return None


class ProgrammedSkill(Skill):
    """A skill computed by ``controller_cls``; it has nothing to learn, so
    it counts as done training from the start."""

    skill_type = ESkillType.PROGRAMMED

    def __init__(self, name, controller_cls, scenarios=None, action_space=None):
        Skill.__init__(self, name, controller_cls, scenarios=scenarios,
                       action_space=action_space)
        self.done_training = True

    def is_controller(self):
        return True

    def get_controller_cls(self):
        return self.teacher_cls


class SelectorSkill(Skill):
    """A learned selector over ``children`` (the action is a child index).

    ``fixed_order``: children run one after another, each until it is done.
    ``repeat``: whether the same child may be chosen again right away.
    """

    skill_type = ESkillType.SELECTOR

    def __init__(self, name, teacher_cls, children, fixed_order=False,
                 repeat=SelectorRepeatType.REPEAT, scenarios=None,
                 action_space=None, target_reward=None, checkpoint_dir=None):
        Skill.__init__(self, name, teacher_cls, scenarios=scenarios,
                       action_space=action_space, target_reward=target_reward,
                       checkpoint_dir=checkpoint_dir)
        self.children = _check_children(name, children)
        self.fixed_order = bool(fixed_order)
        self.repeat = SelectorRepeatType(repeat)

    def is_selector_skill(self):
        return True

    def get_children_skills(self):
        return list(self.children)

    def is_fixed_order(self):
        return self.fixed_order

    def is_repeat(self):
        return self.repeat

    def get_action_space(self):
        # Unless told otherwise, a selector chooses one of its children.
        if self.action_space is None:
            from gymnasium import spaces
            self.action_space = spaces.Discrete(len(self.children))
        return self.action_space


class ProgrammedSelectorSkill(SelectorSkill):
    """A selector whose choice ``controller_cls`` computes."""

    skill_type = ESkillType.PROGRAMMED_SELECTOR

    def __init__(self, name, controller_cls, children, fixed_order=False,
                 repeat=SelectorRepeatType.REPEAT, scenarios=None, action_space=None):
        SelectorSkill.__init__(self, name, controller_cls, children,
                               fixed_order=fixed_order, repeat=repeat,
                               scenarios=scenarios, action_space=action_space)
        self.done_training = True

    def is_controller(self):
        return True

    def get_controller_cls(self):
        return self.teacher_cls


def _check_children(name, children):
    children = list(children or [])
    if not children:
        raise ValueError("selector %r needs at least one child skill" % (name,))
    names = [child.get_name() for child in children]
    duplicates = sorted(set(n for n in names if names.count(n) > 1))
    if duplicates:
        raise ValueError("selector %r has children with the same name: %s"
                         % (name, ", ".join(duplicates)))
    return children


class SkillGroup(object):
    """``first_skill``'s action becomes part of ``second_skill``'s
    observation."""

    def __init__(self, first_skill, second_skill):
        self.first_skill = first_skill
        self.second_skill = second_skill

    def get_first_skill(self):
        return self.first_skill

    def get_second_skill(self):
        return self.second_skill

    def __repr__(self):
        return "SkillGroup(%r, %r)" % (self.first_skill, self.second_skill)
