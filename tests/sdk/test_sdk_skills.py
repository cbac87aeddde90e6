import pickle

import cloudpickle
import pytest
from gymnasium import spaces

from tarvelion_core.agent.controller.controller import Controller
from tarvelion_core.agent.perceptor.perceptor import Perceptor
from tarvelion_core.agent.scenario.scenario import Scenario
from tarvelion_core.agent.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import (
    ESkillType, ProgrammedSelectorSkill, ProgrammedSkill, SelectorRepeatType,
    SelectorSkill, Skill, SkillGroup)
from tarvelion_core.agent.teacher.teacher import Teacher


class PoleTeacher(Teacher):
    def filtered_observation_space(self):
        return ["pole_angle"]


class PushRight(Controller):
    def filtered_observation_space(self):
        return ["pole_angle"]

    def compute_action(self, obs):
        return 1


SCENARIOS = [Scenario("easy", {"low": -0.01, "high": 0.01}), Scenario("hard")]


def test_scenarios_are_walked_in_order_until_done():
    skill = Skill("balance", PoleTeacher, scenarios=SCENARIOS)
    assert skill.get_current_scenario() == SCENARIOS[0] and not skill.is_done_training()
    assert skill.move_to_next_scenario() == SCENARIOS[1]
    assert not skill.is_done_training()
    skill.move_to_next_scenario()
    assert skill.is_done_training() and skill.done_training
    assert skill.get_current_scenario() == SCENARIOS[1]  # stays on the last one
    skill.move_to_next_scenario()
    assert skill.get_current_scenario() == SCENARIOS[1]


def test_skill_without_scenarios_is_done_only_when_told():
    skill = Skill("balance", PoleTeacher)
    assert skill.get_current_scenario() is None and not skill.is_done_training()
    skill.done_training = True
    assert skill.is_done_training()


@pytest.mark.parametrize("target, result, done", [
    (None, {"episode_reward_mean": 1e9}, False),
    (100.0, {"episode_reward_mean": 99.9}, False),
    (100.0, {"episode_reward_mean": 100.0}, True),
    (100.0, {"episode_reward_mean": float("nan")}, False),
    (100.0, {"sampler_results": {"episode_reward_mean": 150.0}}, True),
    (100.0, {}, False),
])
def test_handle_curriculum_finishes_a_skill_at_its_target(target, result, done):
    skill = Skill("balance", PoleTeacher, target_reward=target)
    assert skill.handle_curriculum(result) is None
    assert skill.is_done_training() is done


def test_handle_curriculum_passes_one_scenario_per_target_hit():
    skill = Skill("balance", PoleTeacher, scenarios=SCENARIOS, target_reward=10)
    skill.handle_curriculum({"episode_reward_mean": 5})
    assert skill.get_current_scenario() == SCENARIOS[0]
    skill.handle_curriculum({"episode_reward_mean": 12})
    assert skill.get_current_scenario() == SCENARIOS[1] and not skill.is_done_training()
    skill.handle_curriculum({"episode_reward_mean": 12})
    assert skill.is_done_training()


def _tree():
    a = Skill("a", PoleTeacher)
    b = ProgrammedSkill("b", PushRight)
    inner = ProgrammedSelectorSkill("inner", PushRight, [a, b])
    top = SelectorSkill("top", PoleTeacher, [b, inner, a], fixed_order=True,
                        repeat=SelectorRepeatType.NO_REPEAT)
    return a, b, inner, top


def test_kinds_of_skills():
    a, b, inner, top = _tree()
    table = [  # skill, is_controller, is_selector, type, teacher/controller class, done at start
        (a, False, False, ESkillType.LEARNED, PoleTeacher, False),
        (b, True, False, ESkillType.PROGRAMMED, PushRight, True),
        (inner, True, True, ESkillType.PROGRAMMED_SELECTOR, PushRight, True),
        (top, False, True, ESkillType.SELECTOR, PoleTeacher, False),
    ]
    for skill, controller, selector, kind, cls, done in table:
        assert (skill.is_controller(), skill.is_selector_skill(), skill.get_skill_type(),
                skill.get_teacher_cls(), skill.is_done_training()) == (
                    controller, selector, kind, cls, done), skill
    assert a.get_children_skills() == [] and not a.is_fixed_order()
    assert a.is_repeat() is a.Fis_repeat() is SelectorRepeatType.REPEAT


def test_selector_children_order_and_settings():
    a, b, inner, top = _tree()
    assert top.get_children_skills() == [b, inner, a]
    top.get_children_skills().clear()  # callers get a copy
    assert len(top.get_children_skills()) == 3
    assert top.is_fixed_order() is True
    assert top.is_repeat() is top.Fis_repeat() is SelectorRepeatType.NO_REPEAT
    assert top.get_action_space() == spaces.Discrete(3)
    assert inner.is_repeat() is SelectorRepeatType.REPEAT and not inner.is_fixed_order()
    top.set_action_space(spaces.Discrete(5))
    assert top.get_action_space() == spaces.Discrete(5)


@pytest.mark.parametrize("children, message", [
    ([], "at least one child"),
    ([Skill("x", PoleTeacher), ProgrammedSkill("x", PushRight)], "same name: x"),
])
def test_selector_refuses_bad_children(children, message):
    with pytest.raises(ValueError, match=message):
        SelectorSkill("top", PoleTeacher, children)


@pytest.mark.parametrize("name", ["", None, 3])
def test_skill_names_must_be_text(name):
    with pytest.raises(ValueError):
        Skill(name, PoleTeacher)


def test_checkpoint_and_action_space_round_trip():
    skill = Skill("balance", PoleTeacher)
    assert skill.get_checkpoint_dir() is None and skill.get_action_space() is None
    skill.set_checkpoint_directory("/tmp/ck/balance")
    skill.set_action_space(spaces.Discrete(2))
    assert skill.get_checkpoint_dir() == "/tmp/ck/balance"
    assert skill.get_action_space() == spaces.Discrete(2)


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
def test_skill_trees_survive_pickling(dumps):
    a, b, inner, top = _tree()
    top.move_to_next_scenario()
    group = SkillGroup(b, a)
    copy_top, copy_group = pickle.loads(dumps((top, group)))
    assert [c.get_name() for c in copy_top.get_children_skills()] == ["b", "inner", "a"]
    assert copy_top.get_children_skills()[1].get_children_skills()[0].get_teacher_cls() is PoleTeacher
    assert copy_top.is_done_training() and copy_top.is_repeat() is SelectorRepeatType.NO_REPEAT
    assert (copy_group.get_first_skill().get_name(), copy_group.get_second_skill().get_name()) == ("b", "a")


def test_locally_defined_teacher_travels_with_cloudpickle():
    class LocalTeacher(Teacher):
        def filtered_observation_space(self):
            return ["x"]

    copy = pickle.loads(cloudpickle.dumps(Skill("s", LocalTeacher)))
    assert copy.get_teacher_cls()().filtered_observation_space() == ["x"]


def test_base_hooks():
    teacher, controller = Teacher(), Controller()
    for must_define in (teacher.filtered_observation_space, controller.filtered_observation_space,
                        lambda: controller.compute_action({}), lambda: Perceptor("p").perceive({})):
        with pytest.raises(NotImplementedError):
            must_define()
    obs, action = {"k": 1.0}, [1]
    assert teacher.transform_obs(obs, action) is obs
    assert teacher.transform_action(obs, action) is action
    assert teacher.compute_reward(obs, action, 2.5) == 2.5
    assert teacher.compute_action_mask(obs, action) is None
    assert not any([teacher.compute_success_criteria(obs, action), teacher.compute_termination(obs, action),
                    controller.compute_success_criteria(obs, action),
                    controller.compute_termination(obs, action)])


def test_sensors_for_names_in_order():
    sensors = sensors_for(CARTPOLE_SENSOR_NAMES)
    assert [s.name for s in sensors] == list(CARTPOLE_SENSOR_NAMES)
    with pytest.raises(TypeError):
        sensors_for("pole_angle")  # one text would give one sensor per letter
    assert Perceptor("speed").name == "speed"


def test_scenario_value_semantics():
    s = Scenario("easy", {"low": 0.1}, seed=4)
    assert s == Scenario("easy", {"low": 0.1}, seed=4) and s != Scenario("easy", {"low": 0.1})
    assert pickle.loads(pickle.dumps(s)) == s
    assert bool(Scenario())  # an empty scenario is still a scenario
