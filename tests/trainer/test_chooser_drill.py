"""SkillTrainerSelector on a fake RLlib: what differs from the skill trainer."""
import pytest

from tarvelion_core.agent.skill import Skill
from tarvelion_ray.trainer import chooser_drill
from tarvelion_ray.trainer.chooser_drill import SkillTrainerSelector

import fakes
from conftest import SELECTOR, BalanceTeacher


def make(selector, runtime):
    return SkillTrainerSelector(selector, SELECTOR, runtime, ["sensor"], ["perceptor"], [])


def test_constructor(selector, runtime):
    trainer = SkillTrainerSelector(skill=selector, skill_type=SELECTOR, config=runtime, sensors=[], perceptors=[],
                                   skill_groups=[])
    assert [c.get_name() for c in trainer.children_skills] == ["alpha", "beta", "gamma"]
    assert (trainer.set_reward, trainer.algo) == (False, None)
    with pytest.raises(TypeError):
        SkillTrainerSelector(skill=selector, skill_type=SELECTOR, config=runtime, sensor=[], perceptors=[],
                             skill_groups=[])


def test_builds_ppo_on_the_selector_environment(selector, runtime, rllib, log):
    trainer = make(selector, runtime)
    trainer.train(2)
    config = rllib.state["config_cls"].built[0].config
    env_kwargs = config.call("environment")[2]
    assert list(env_kwargs) == ["env", "env_config"] and env_kwargs["env"] == "tarvelion_selector_env"
    inner = env_kwargs["env_config"]["tarvelion"]
    assert list(inner) == ["skill", "id", "env_init", "teacher_cls", "first_scenario", "sensors", "perceptors",
                           "skill_groups", "child_agent_id_skill_map", "historian_moniker", "historian_topic"]
    child_map = inner["child_agent_id_skill_map"]
    assert list(child_map) == ["alpha", "beta", "gamma"]
    assert list(child_map.values()) == trainer.children_skills
    assert config.call("training")[2] == {"_enable_learner_api": False,
                                          "model": {"custom_model": "tarvelion_action_masking_model"}}
    evaluation = config.call("evaluation")[2]
    assert evaluation["evaluation_interval"] == 10 and evaluation["evaluation_config"] == {"explore": False}
    assert config.call("build") == ("build", (), {})
    # The algorithm lives for the call only; no warning, done_training untouched.
    assert trainer.algo is None and trainer.set_reward is False
    assert log.lines("warning") == [] and selector.done_training is False
    assert [r[3]["iteration"] for r in log.records("agent")] == [0, 1]
    assert log.lines()[0] == "Training 'SELECTOR' 'chooser' for 1/2 training cycles"
    assert selector.get_checkpoint_dir() == runtime.runtime.model.checkpoint_path + "/chooser"


def test_children_with_one_name_give_one_entry(runtime, rllib, log):
    first, second, other = Skill("twin", BalanceTeacher), Skill("twin", BalanceTeacher), Skill("x", BalanceTeacher)
    selector = Skill("chooser", BalanceTeacher)
    selector.get_children_skills = lambda: [first, other, second]
    make(selector, runtime).train(0)
    child_map = rllib.state["config_cls"].built[0].config.call("environment")[2]["env_config"]["tarvelion"][
        "child_agent_id_skill_map"]
    assert list(child_map.items()) == [("twin", second), ("x", other)]


def test_failed_restore_reaches_the_caller(selector, runtime, rllib, log, monkeypatch):
    def broken(path):
        raise FileNotFoundError(path)

    monkeypatch.setattr(chooser_drill, "Algorithm", type("A", (), {"from_checkpoint": staticmethod(broken)}))
    selector.set_checkpoint_directory("")
    with pytest.raises(FileNotFoundError):
        make(selector, runtime).train(1)


@pytest.mark.parametrize("agent_id, expected", [
    ("agent-1", "agent-1"), ("-", "-"), ("agent0", "high_level_policy"), ("", "high_level_policy"),
    (("a", "-"), ("a", "-")),
])
def test_policy_map_fn(selector, runtime, agent_id, expected):
    assert make(selector, runtime).policy_map_fn(agent_id, None, None) == expected
    with pytest.raises(TypeError):
        make(selector, runtime).policy_map_fn(3, None, None)


@pytest.mark.parametrize("counter, scenario, counter_after", [(100, "s0", 0), (101, "s1", 0)])
def test_curriculum_function(runtime, log, counter, scenario, counter_after):
    selector = Skill("chooser", BalanceTeacher, scenarios=["s0", "s1"])
    selector.get_children_skills = lambda: []
    env = fakes.Env()
    env.counter = counter
    trainer = make(selector, runtime)
    assert trainer.curriculum_fn_callback(fakes.result([1.0, 3.0]), env, None) == scenario
    assert env.counter == counter_after
    assert log.lines() == ['chooser: {"mean": 2.0, "max": 3.0, "min": 1.0, "count": 2}',
                           "success rate: " + str(counter)]
    trainer.curriculum_fn_callback(fakes.result([]), env, None)
    assert log.lines()[2] == 'chooser: {"mean": nan, "max": nan, "min": nan, "count": 0}'


def test_curriculum_runs_in_the_host_after_each_iteration(runtime, rllib, log):
    selector = Skill("chooser", BalanceTeacher, scenarios=["s0", "s1"])
    selector.get_children_skills = lambda: []
    rllib(steps=[{"counters": [0, 150]}, {"counters": [102, 0]}], envs_per_worker=(2,), eval_envs=(1,), task="s0")
    make(selector, runtime).train(5)
    algo = rllib.state["config_cls"].built[0]
    assert selector.is_done_training() and len(log.records("agent")) == 2
    assert [e.tasks_set for e in algo.workers.envs() + algo.evaluation_workers.envs()] == [["s1"]] * 3
