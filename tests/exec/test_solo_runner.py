"""BaseSkillProcessor: one learned or programmed step, the policy input, the done flag."""
import os
import subprocess
import sys

import numpy as np
import pytest
from gymnasium import spaces

from tarvelion_core.agent.skill import ProgrammedSelectorSkill, SkillGroup

from tarvelion_ray.env.solo_runner import BaseSkillProcessor

from runner_doubles import OBS, SENSORS, controller, install, learned, programmed, selector, teacher


@pytest.fixture
def env(monkeypatch):
    return install(monkeypatch)


def test_learned_step_calls_and_records_in_order(env):
    log, policies = env
    main = learned("main", teacher(success=True, termination="finished", act=lambda a: a + 10))
    groups = [
        SkillGroup(programmed("pilot", controller(action=2)), main),
        SkillGroup(learned("helper", teacher(name="HelperCoach")), main),
    ]
    policies.script = {"main": (1,), "helper": (2,)}
    runner = BaseSkillProcessor(main, SENSORS, [], groups)
    del log.events[:]

    action = runner.compute_single_action(OBS)

    assert action == 11
    assert runner.is_done() == "finished"
    assert log.kinds() == [
        # the teacher's mapping, with every feeding runner's whole step entered into it, in group order
        ("teacher", "process-obs"),
        ("controller", "process-obs"), ("controller", "compute-single-action"),
        ("teacher", "process-obs"), ("teacher", "process-obs"), ("teacher", "compute-action-mask"),
        ("policy", "helper"), ("teacher", "transform-action"), ("teacher", "compute-success-criteria"),
        # the policy input: the teacher part and the mask
        ("teacher", "process-obs"), ("teacher", "compute-action-mask"),
        # then the policy, the action transform and the verdicts
        ("policy", "main"), ("teacher", "transform-action"), ("teacher", "compute-success-criteria"),
        ("teacher", "compute-termination"),
    ]
    assert all(e[2] == {"explore": False} for e in log.events if e[0] == "policy")
    # The teacher's hooks get its mapping with the feeding actions, and the
    # policy's own action, as in a training step.
    transform = [e for e in log.events if e[1] == "transform-action"][-1][2]
    assert dict(transform["obs"]) == {"a": 1.5, "b": -2.0, "pilot": 2, "helper": 2}
    assert transform["raw_action"] == 1
    success = [e for e in log.events if e[1] == "compute-success-criteria"][-1][2]
    assert success["obs"] is transform["obs"] and success["raw_action"] == 1


# Feeding skills of "main" as (skill group, its action, its space); the
# expected entry is the action as a value of its space, in group order.
HINT = (programmed("hint", controller(action=np.int64(2))), 2)
LEAN = (programmed("lean", controller(action=[0.25, -0.5]), spaces.Box(-1, 1, (2,))),
        np.array([0.25, -0.5], np.float32))
GEARS = (programmed("gears", controller(action=(1, 2)), spaces.MultiDiscrete([2, 3])), np.array([1, 2], np.int64))


@pytest.mark.parametrize(
    "action_space, mask, feeders, want_mask",
    [
        pytest.param(spaces.Discrete(3), None, [], np.ones(3, np.int8), id="no-feeders-ones-mask"),
        pytest.param(spaces.Discrete(3), np.array([0, 0, 0]), [], np.zeros(3, np.int8), id="all-zero-mask-kept"),
        pytest.param(spaces.Discrete(3), [True, False, True], [HINT, LEAN], np.array([1, 0, 1], np.int8),
                     id="feeders-in-group-order"),
        pytest.param(spaces.Box(-1, 1, (2,)), np.array([1, 1]), [LEAN, HINT], None, id="box-actions-no-mask"),
        pytest.param(spaces.MultiDiscrete([2, 3]), None, [GEARS], np.ones(5, np.int8), id="multidiscrete-one-per-logit"),
    ],
)
def test_policy_input_layout(env, action_space, mask, feeders, want_mask):
    log, policies = env
    main = learned("main", teacher(mask=mask), action_space=action_space)
    twin = learned("main", teacher())  # another object with the same name matches
    other = learned("other", teacher())
    groups = [SkillGroup(programmed("stray", controller()), other)]
    for i, (skill, _) in enumerate(feeders):
        groups.append(SkillGroup(skill, main if i % 2 == 0 else twin))
    runner = BaseSkillProcessor(main, SENSORS, [], groups)

    runner.compute_single_action(OBS)

    policy_input = policies["main"].inputs[0]
    assert list(policy_input) == (["observation"] if want_mask is None else ["observation", "action_mask"])
    observation = policy_input["observation"]
    assert isinstance(observation, tuple) and len(observation) == 1 + len(feeders)
    np.testing.assert_array_equal(observation[0], OBS)
    for entry, (_, want) in zip(observation[1:], feeders):
        if isinstance(want, int):
            assert type(entry) is int and entry == want
        else:
            assert entry.dtype == want.dtype and entry.shape == want.shape
            np.testing.assert_array_equal(entry, want)
    if want_mask is not None:
        assert policy_input["action_mask"].dtype == np.int8
        np.testing.assert_array_equal(policy_input["action_mask"], want_mask)


def test_feeding_action_outside_its_space_is_a_clear_error(env):
    main = learned("main", teacher())
    runner = BaseSkillProcessor(main, SENSORS, [], [SkillGroup(programmed("hint", controller(action=5)), main)])
    with pytest.raises(ValueError, match="Feeding action 5 is outside its space Discrete"):
        runner.compute_single_action(OBS)


def test_mask_of_the_wrong_length_is_a_clear_error(env):
    runner = BaseSkillProcessor(learned("main", teacher(mask=np.ones(2))), SENSORS, [], [])
    with pytest.raises(ValueError, match=r"has shape \(2,\), the policy takes 3 entries"):
        runner.compute_single_action(OBS)


# A feeding action whose __index__ empties the runner's list of declared
# feeding spaces while the policy input is laid out. Run in a child process,
# so that a crash shows as a signal.
EMPTIED_SPACES = """
import sys
sys.path.insert(0, sys.argv[1])
import pytest
from tarvelion_core.agent.skill import SkillGroup
from tarvelion_ray.env.solo_runner import BaseSkillProcessor
from runner_doubles import OBS, SENSORS, controller, install, learned, programmed, teacher

log, policies = install(pytest.MonkeyPatch())
runners = []


class Emptying:
    def __index__(self):
        runners[0].policy_observation_spaces.clear()
        return 1


main = learned("main", teacher())
groups = [SkillGroup(programmed("first", controller(action=lambda obs: Emptying())), main),
          SkillGroup(programmed("second", controller(action=2)), main)]
runners.append(BaseSkillProcessor(main, SENSORS, [], groups))
runners[0].policy_observation_spaces = list(runners[0].policy_observation_spaces)
runners[0].compute_single_action(OBS)
print("laid out", policies["main"].inputs[-1]["observation"][1:])
"""


def test_feeding_spaces_emptied_by_user_code_do_not_crash():
    """The layout is read from one snapshot, whatever user code does to the
    runner's list of spaces while the actions are laid out."""
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", EMPTIED_SPACES, here], capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()[-2000:]
    assert out.stdout.decode().splitlines()[-1] == "laid out (1, 2)"


def test_programmed_skill_runs_its_controller_and_never_its_feeders(env):
    log, policies = env
    seen = []
    pilot = programmed("pilot", controller(action=lambda obs: obs["a"] * 2,
                                           success=lambda obs, act: seen.append((obs, act)) or True,
                                           termination=np.bool_(True)))
    helper = learned("helper", teacher(name="HelperCoach"))
    runner = BaseSkillProcessor(pilot, SENSORS, [], [SkillGroup(helper, pilot)])
    assert not hasattr(runner, "model") and list(policies.made) == ["helper"]
    del log.events[:]

    assert runner.compute_single_action(OBS) == pytest.approx(3.0)

    assert runner.is_done() is np.bool_(True)
    assert seen[0][0] is OBS and seen[0][1] == pytest.approx(3.0)
    assert log.kinds() == [("controller", "process-obs"), ("controller", "compute-single-action"),
                           ("controller", "compute-success-criteria"), ("controller", "compute-termination")]


def test_done_flag_life(env):
    log, policies = env
    verdicts = iter([0, "yes", "yes"])
    main = learned("main", teacher(termination="stop"))
    main.teacher_cls.compute_success_criteria = lambda self, obs, action: next(verdicts)
    feeder = learned("feeder", teacher(name="FeederCoach", success=True, termination=True))
    runner = BaseSkillProcessor(main, SENSORS, [], [SkillGroup(feeder, main)])
    feeding = runner.skill_group_skill_processor[0]

    assert runner.is_done() is False
    runner.compute_single_action(OBS)
    assert runner.is_done() == 0 and feeding.is_done() is True
    runner.compute_single_action(OBS)
    assert runner.is_done() == "stop"
    teacher_before = runner.processor.teacher

    assert runner.reset() is None
    assert runner.is_done() is False and runner.processor.teacher is not teacher_before
    # A new episode starts with fresh feeding runners, as in training.
    assert feeding.is_done() is False
    assert log.kinds()[-2:] == [("teacher", "reset"), ("teacher", "reset")]


def test_execute_name_and_action_space(env):
    log, policies = env
    main = learned("main", teacher(act=lambda a: a))
    policies.script = {"main": (2,)}
    runner = BaseSkillProcessor(main, SENSORS, [], [])
    # execute goes through the object, so a patched compute_single_action is used.
    runner.compute_single_action = lambda obs: "patched"
    assert runner.execute(OBS) == ["patched"]
    del runner.compute_single_action
    assert runner.execute(OBS) == [2]

    assert runner.get_skill_name() == "main"
    first = runner.action_space
    main.set_action_space(spaces.Discrete(7))
    assert runner.get_action_space() == spaces.Discrete(7) and runner.action_space is first


def test_feeders_are_built_depth_first_before_the_skill(env):
    log, policies = env
    main = learned("main", teacher(log, name="MainCoach"))
    mid = learned("mid", teacher(log, name="MidCoach"))
    leaf = learned("leaf", teacher(log, name="LeafCoach"))
    pilot = programmed("pilot", controller(log, name="PilotCtl"))
    groups = [SkillGroup(mid, main), SkillGroup(pilot, main), SkillGroup(leaf, mid), SkillGroup(main, pilot)]
    BaseSkillProcessor(main, SENSORS, [], groups)
    assert log.kinds() == [("built", "LeafCoach"), ("restore", "leaf"), ("built", "MidCoach"), ("restore", "mid"),
                           ("built", "PilotCtl"), ("built", "MainCoach"), ("restore", "main")]


# ---- a learned skill that was never trained ----------------------------------


def skill_env(feeding):
    from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
    from tarvelion_core.grpc.client.client_config import ClientConfig
    from tarvelion_core.sim.sim_manager import SimManager
    from tarvelion_ray.env.drill_gym import EnvTarvelion

    main = learned("main", teacher(keys=["pole_angle"]))
    mgr = SimManager()
    return EnvTarvelion("run-1", mgr, mgr.create(), ClientConfig.model_validate(dict(
        id="c", env_init="CartPole-v1", skill=main, teacher_cls=main.get_teacher_cls(),
        sensors=sensors_for(CARTPOLE_SENSOR_NAMES), skill_groups=[SkillGroup(feeding, main)])))


def selector_env(child):
    from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
    from tarvelion_core.grpc.client.client_config import ClientConfig
    from tarvelion_core.sim.sim_manager import SimManager
    from tarvelion_ray.env.chooser_gym import EnvTarvelionSelector

    picker = selector("pick", teacher(keys=["pole_angle"]), [child])
    mgr = SimManager()
    return EnvTarvelionSelector("run-1", mgr, mgr.create(), ClientConfig.model_validate(dict(
        id="c", env_init="CartPole-v1", skill=picker, teacher_cls=picker.get_teacher_cls(),
        sensors=sensors_for(CARTPOLE_SENSOR_NAMES), child_agent_id_skill_map={"kid": child})))


def selector_runner(skill):
    from tarvelion_ray.env.chooser_exec import SelectorProcessor

    return SelectorProcessor(skill, skill.get_children_skills(), SENSORS, [], [])


@pytest.mark.parametrize("build", [
    pytest.param(lambda: BaseSkillProcessor(learned("untrained", teacher()), SENSORS, [], []), id="skill-runner"),
    pytest.param(lambda: BaseSkillProcessor(
        programmed("main", controller()), SENSORS, [],
        [SkillGroup(learned("untrained", teacher()), programmed("main", controller()))]), id="runner-feeding-skill"),
    pytest.param(lambda: selector_runner(selector("untrained", teacher(), [programmed("c", controller())])),
                 id="selector-runner"),
    pytest.param(lambda: selector_runner(ProgrammedSelectorSkill(
        "pick", controller(), [learned("untrained", teacher())])), id="selector-runner-child"),
    pytest.param(lambda: skill_env(learned("untrained", teacher())), id="skill-env-feeding-skill"),
    pytest.param(lambda: selector_env(learned("untrained", teacher())), id="selector-env-child"),
])
def test_every_holder_names_the_skill_that_has_no_checkpoint(build):
    """The real loader: each runner and environment that restores a learned
    skill's policy names the very skill that was never trained."""
    with pytest.raises(ValueError, match=r"^Skill 'untrained' has no checkpoint: train it first"):
        build()
