from tarvelion_core.agent.skill.e_skill_type import ESkillType, SelectorRepeatType
from tarvelion_core.agent.skill.skill import (
    ProgrammedSelectorSkill, ProgrammedSkill, SelectorSkill, Skill, SkillGroup)

__all__ = ["ESkillType", "SelectorRepeatType", "Skill", "ProgrammedSkill",
           "SelectorSkill", "ProgrammedSelectorSkill", "SkillGroup"]
