"""Kinds of skills and the repeat rule of selectors."""

from enum import Enum


class ESkillType(Enum):
    LEARNED = "LEARNED"
    PROGRAMMED = "PROGRAMMED"
    SELECTOR = "SELECTOR"
    PROGRAMMED_SELECTOR = "PROGRAMMED_SELECTOR"


class SelectorRepeatType(Enum):
    """Whether a selector may choose the same child twice in a row."""
    REPEAT = "REPEAT"
    NO_REPEAT = "NO_REPEAT"
