"""SelectorProcessor: the fixed-order rule, the programmed keep-until-done rule, nested selectors, build order."""
import numpy as np
import pytest
from gymnasium import spaces

from tarvelion_core.agent.skill import ProgrammedSelectorSkill, SelectorRepeatType, SkillGroup

from tarvelion_ray.env.chooser_exec import SelectorProcessor
from tarvelion_ray.env.solo_runner import BaseSkillProcessor

from runner_doubles import OBS, SENSORS, controller, install, learned, programmed, selector, teacher

REPEAT, NO_REPEAT = SelectorRepeatType.REPEAT, SelectorRepeatType.NO_REPEAT


@pytest.fixture
def env(monkeypatch):
    return install(monkeypatch)


def pushers(n=3):
    """Programmed children; child i answers the action 100 + i."""
    return [programmed("child%d" % i, controller(name="Ctl%d" % i, action=100 + i)) for i in range(n)]


class RepeatOnlyByF(object):
    """The repeat setting is read through Fis_repeat; is_repeat must not be used."""

    def __init__(self, skill, repeat):
        self.skill, self.repeat, self.asked = skill, repeat, 0

    def install(self):
        def fis_repeat():
            self.asked += 1
            return self.repeat

        def is_repeat():
            raise AssertionError("is_repeat asked")

        self.skill.Fis_repeat = fis_repeat
        self.skill.is_repeat = is_repeat


@pytest.mark.parametrize(
    "prev, prev_done, repeat, enabled, done",
    [
        (1, False, NO_REPEAT, [1], False),
        (1, True, REPEAT, [1, 2], False),
        (1, True, NO_REPEAT, [1, 2], True),
        (2, True, REPEAT, [0, 2], False),
        (2, True, NO_REPEAT, [2], True),
        (0, False, REPEAT, [0], False),
    ],
)
def test_fixed_order_rule(env, prev, prev_done, repeat, enabled, done):
    """An episode's first choice is free; later ones follow the training
    environment's rule over the child chosen last."""
    log, policies = env
    skill = selector("sel", teacher(), pushers(), fixed_order=True)
    spy = RepeatOnlyByF(skill, repeat)
    spy.install()
    policies.script = {"sel": (prev, prev)}
    runner = SelectorProcessor(skill, skill.get_children_skills(), SENSORS, [], [])

    assert runner.compute_single_action(OBS) == 100 + prev
    runner.child_skill_processors["child%d" % prev].is_done = lambda: prev_done
    assert runner.compute_single_action(OBS) == 100 + prev

    first, second = (i["action_mask"] for i in policies["sel"].inputs)
    assert first.dtype == np.int8 and list(first) == [1, 1, 1]
    assert second.dtype == np.int8 and list(np.flatnonzero(second)) == enabled
    assert runner.is_done() is done
    assert spy.asked == (1 if prev_done else 0)
    assert runner.prev_selector_action == prev


@pytest.mark.parametrize("teacher_mask, want", [(None, [1, 1, 1]), (np.array([1, 0, 1]), [1, 0, 1]),
                                                (np.zeros(3, np.int64), [0, 0, 0])])
def test_free_order_uses_the_teacher_mask(env, teacher_mask, want):
    log, policies = env
    skill = selector("sel", teacher(mask=teacher_mask), pushers())
    policies.script = {"sel": (2,)}
    runner = SelectorProcessor(skill, skill.get_children_skills(), SENSORS, [], [])
    for _ in range(3):
        assert runner.compute_single_action(OBS) == 102
    policy_input = policies["sel"].inputs[-1]
    assert list(policy_input) == ["observation", "action_mask"]
    assert list(policy_input["action_mask"]) == want
    assert len(policy_input["observation"]) == 1 and runner.is_done() is False


def test_programmed_selector_keeps_its_child_until_done(env):
    log, policies = env
    finished = set()
    children = [
        programmed("child%d" % i, controller(name="Ctl%d" % i, action=100 + i,
                                             success=lambda obs, act: act in finished,
                                             termination=True))
        for i in range(3)
    ]
    choices = iter([2, 2, 1, 0])
    chooser = controller(name="Chooser", action=lambda obs: next(choices), success="sel-done", termination="end")
    skill = ProgrammedSelectorSkill("sel", chooser, children)
    feeder = learned("feeder", teacher(name="FeederCoach"))
    runner = SelectorProcessor(skill, children, SENSORS, [], [SkillGroup(feeder, skill)])
    feeding = policies["feeder"]

    # Child 0 runs first whatever the controller chose; the controller is still asked.
    assert runner.compute_single_action(OBS) == 100
    assert runner.is_done() == "end" and runner.prev_selector_action == 0
    finished.add(100)
    assert runner.compute_single_action(OBS) == 100  # child 0 was not done yet when asked
    # Now child 0 is done: the controller's new choice (1) takes over and is kept.
    assert runner.compute_single_action(OBS) == 101
    assert runner.compute_single_action(OBS) == 101
    assert feeding.inputs == [], "a programmed selector never asks its feeding runners"


def test_child_selector_chooses_among_its_own_children(env):
    log, policies = env
    inner = selector("inner", teacher(name="InnerCoach"), pushers(3))
    outer = selector("outer", teacher(name="OuterCoach"), [programmed("solo", controller(action=7)), inner])
    policies.script = {"outer": (1,), "inner": (2,)}
    runner = SelectorProcessor(outer, outer.get_children_skills(), SENSORS, [], [])

    assert isinstance(runner.child_skill_processors["inner"], SelectorProcessor)
    assert isinstance(runner.child_skill_processors["solo"], BaseSkillProcessor)
    assert runner.execute(OBS) == [102]
    assert runner.child_skill_processors["inner"].prev_selector_action == 2
    assert runner.child_ids == ["solo", "inner"]
    np.testing.assert_array_equal(runner.no_mask, np.ones(2, np.int8))


def test_tree_is_built_depth_first(env):
    log, policies = env
    inner = selector("inner", teacher(log, name="InnerCoach"), [programmed("leaf", controller(log, name="LeafCtl"))])
    top = selector("top", teacher(log, name="TopCoach"),
                   [inner, learned("last", teacher(log, name="LastCoach"))])
    feed_sel = selector("feedsel", teacher(log, name="FeedSelCoach"),
                        [programmed("fleaf", controller(log, name="FLeafCtl"))])
    groups = [SkillGroup(learned("feeder", teacher(log, name="FeederCoach")), top),
              SkillGroup(programmed("pilot", controller(log, name="PilotCtl")), top),
              SkillGroup(feed_sel, top)]
    runner = SelectorProcessor(top, top.get_children_skills(), SENSORS, [], groups)

    assert log.kinds() == [
        ("built", "FeederCoach"), ("restore", "feeder"), ("built", "PilotCtl"),
        ("built", "FeedSelCoach"), ("restore", "feedsel"), ("built", "FLeafCtl"),
        ("built", "TopCoach"), ("restore", "top"),
        ("built", "InnerCoach"), ("restore", "inner"), ("built", "LeafCtl"),
        ("built", "LastCoach"), ("restore", "last"),
    ]
    assert [type(r).__name__ for r in runner.skill_group_skill_processor] == [
        "BaseSkillProcessor", "ControllerProcessor", "SelectorProcessor"]


def test_reset_starts_a_new_episode(env):
    """After reset() the runner is as after construction: free first choice,
    child 0 remembered, not done; its teacher and children are reset."""
    log, policies = env
    skill = selector("sel", teacher(), pushers(2), fixed_order=True, repeat=NO_REPEAT)
    policies.script = {"sel": (1,)}
    runner = SelectorProcessor(skill, skill.get_children_skills(), SENSORS, [], [])
    runner.compute_single_action(OBS)
    runner.child_skill_processors["child1"].done = True
    runner.compute_single_action(OBS)
    assert runner.is_done() is True
    del log.events[:]

    assert runner.reset() is None
    assert runner.is_done() is False and runner.prev_selector_action == 0
    assert runner.child_skill_processors["child1"].is_done() is False
    assert log.kinds() == [("teacher", "reset"), ("controller", "reset"), ("controller", "reset")]
    assert runner.get_action_space() == spaces.Discrete(2)
    runner.compute_single_action(OBS)
    assert list(policies["sel"].inputs[-1]["action_mask"]) == [1, 1]


def trained_on(width, n):
    """The space a policy was trained on: a teacher Box of `width`, one Discrete feeding entry, n mask entries."""
    return spaces.Dict({"observation": spaces.Tuple((spaces.Box(-np.inf, np.inf, (width,)), spaces.Discrete(3))),
                        "action_mask": spaces.Box(0, 1, (n,), np.int8)})


@pytest.mark.parametrize("keys, text", [
    (("a", "c"), r"lists names that no sensor, perceptor or feeding skill gives: \['c'\], so its part of the "
                 r"observation has 1 value where its space takes 2"),
    (("a", "pilot"), r"lists feeding skills: \['pilot'\], whose actions reach the policy as entries of their own"),
])
def test_runners_refuse_a_teacher_part_narrower_than_the_trained_one(env, keys, text):
    """As the training environments do: the restored policy's trained layout
    gives the width, and a programmed feeding skill counts by its name."""
    log, policies = env
    policies.trained_on = {"main": trained_on(2, 3), "pick": trained_on(2, 2)}
    main = learned("main", teacher(keys=keys))
    pick = selector("pick", teacher(keys=keys), pushers(2))
    pilot = programmed("pilot", controller())
    groups = [SkillGroup(pilot, main), SkillGroup(pilot, pick)]
    for runner in (BaseSkillProcessor(main, SENSORS, [], groups),
                   SelectorProcessor(pick, pick.get_children_skills(), SENSORS, [], groups)):
        with pytest.raises(ValueError, match=text):
            runner.compute_single_action(OBS)
