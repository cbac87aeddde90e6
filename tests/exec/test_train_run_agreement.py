"""A skill runner gives its restored policy exactly the observation that the
skill's training environment returns for the same simulator observation."""
import numpy as np
import pytest

from tarvelion_core.agent.perceptor.perceptor import Perceptor
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import SkillGroup
from tarvelion_core.grpc.client.client_config import ClientConfig
from tarvelion_core.sim.sim_manager import SimManager

from tarvelion_ray.env.drill_gym import EnvTarvelion
from tarvelion_ray.env.solo_runner import BaseSkillProcessor

from runner_doubles import controller, install, learned, programmed, teacher


class Tilt(Perceptor):
    def __init__(self):
        super().__init__("tilt")

    def perceive(self, sensor_space):
        return {"tilt": sensor_space["pole_angle"] * 100.0}


def shaping_teacher(masked):
    """Keys out of sensor order plus a perceptor output, a transform that
    changes the flat values, and (optionally) a mask read from the raw
    simulator observation."""
    cls = teacher(keys=("pole_angle", "tilt", "cart_velocity"),
                  mask=None if not masked else "from-raw")
    cls.transform_obs = lambda self, obs, action: obs * 2.0 if isinstance(obs, np.ndarray) else obs
    if masked:
        cls.compute_action_mask = lambda self, obs, action: np.array([1, obs[0] > 0])
    return cls


def assert_same_observation(got, want):
    assert list(got) == list(want)
    assert len(got["observation"]) == len(want["observation"])
    for a, b in zip(got["observation"], want["observation"]):
        assert type(a) is type(b)
        if isinstance(a, np.ndarray):
            assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)
    if "action_mask" in want:
        assert got["action_mask"].dtype == want["action_mask"].dtype
        np.testing.assert_array_equal(got["action_mask"], want["action_mask"])


@pytest.mark.parametrize("masked", [False, True])
@pytest.mark.parametrize("with_feeders", [False, True])
def test_runner_input_equals_the_training_observation(monkeypatch, masked, with_feeders):
    log, policies = install(monkeypatch)
    policies.script = {"helper": (1,)}
    coach = shaping_teacher(masked)
    skill = learned("shaped", coach)
    groups = []
    if with_feeders:
        groups = [SkillGroup(programmed("hint", controller(action=1)), skill),
                  SkillGroup(learned("helper", teacher(name="HelperCoach", keys=("cart_position",))), skill)]
    sensors, perceptors = sensors_for(CARTPOLE_SENSOR_NAMES), [Tilt()]
    mgr = SimManager()
    record = ClientConfig.model_validate(dict(
        id="client-1", env_init="CartPole-v1", skill=skill, teacher_cls=coach, sensors=sensors,
        perceptors=perceptors, skill_groups=groups))
    env = EnvTarvelion("run-1", mgr, mgr.create(), record)
    runner = BaseSkillProcessor(skill, sensors, perceptors, groups)

    env.reset(seed=3)
    for step in range(5):
        env.step(step % 2)
        data = [e for e in log.events if e[:2] == ("base-skill-env", "step")][-1][2]
        runner.compute_single_action(data["obs_raw"])
        assert_same_observation(policies["shaped"].inputs[-1], data["obs_processed"])
