"""Teachers, perceptors and a scripted simulator client for the skill
environment's tests; importable by module path so pickled environments find
them in a fresh process too."""
import numpy as np
from gymnasium import spaces

from tarvelion_core.agent.perceptor.perceptor import Perceptor
from tarvelion_core.agent.teacher.teacher import Teacher


class CartTeacher(Teacher):
    """Sees two of CartPole's four sensors and masks nothing."""

    def filtered_observation_space(self):
        return ["cart_position", "pole_angle"]


class MaskingCartTeacher(CartTeacher):
    def compute_action_mask(self, obs, action):
        return np.array([1, 0], dtype=np.int8)


class PendulumTeacher(Teacher):
    def filtered_observation_space(self):
        return ["cos_theta", "angular_velocity"]


class SubsetTeacher(Teacher):
    """A subset of the sensors, out of their order, plus a perceptor output."""

    def filtered_observation_space(self):
        return ["pole_angle", "tilt", "cart_velocity"]


class Tilt(Perceptor):
    def __init__(self):
        super().__init__("tilt")

    def perceive(self, sensor_space):
        return {"tilt": sensor_space["pole_angle"] * 100.0}


class ScriptedClient:
    """A simulator client whose answers a test sets: every reset and step
    returns `obs`; `step_result` overrides the other four step values."""

    def __init__(self, run_id, sim_id, client_id, address, env_init):
        self.made_with = (run_id, sim_id, client_id, address, env_init)
        self.observation_space = spaces.Box(-np.inf, np.inf, (4,), np.float32)
        self.action_space = spaces.Discrete(2)
        self.spec = None
        self.obs = np.array([0.1, 0.2, 0.3, 0.4], dtype=np.float32)
        self.step_result = (1.0, False, False, {})
        self.calls = []
        self.fail_close = False

    def init(self):
        self.calls.append(("init",))

    def reset(self):
        self.calls.append(("reset",))
        return self.obs.copy(), {"reset": True}

    def step(self, action):
        self.calls.append(("step", action))
        return (self.obs.copy(),) + tuple(self.step_result)

    def close(self):
        self.calls.append(("close",))
        if self.fail_close:
            raise ConnectionError("simulator gone")

    def set_scenario(self, scenario):
        self.calls.append(("set_scenario", scenario))
        return "scenario-set"

    def set_render_mode(self, mode):
        self.calls.append(("set_render_mode", mode))

    def get_render(self):
        self.calls.append(("get_render",))
        return "frame"

    def state(self):
        return "state"

    def set_reward_func(self, fn):
        self.calls.append(("set_reward_func", fn))

    def action_space_sample(self):
        return 1


class PushController:
    """A programmed CartPole skill: push towards the side the pole leans to;
    counts its calls to show how often the environment asks it."""
    calls = 0

    def filtered_observation_space(self):
        return ["pole_angle"]

    def compute_action(self, obs):
        type(self).calls += 1
        return 1 if obs["pole_angle"] > 0 else 0

    def compute_success_criteria(self, obs, action):
        return False

    def compute_termination(self, obs, action):
        return False


class TorqueController(PushController):
    """A programmed Pendulum skill with a Box action."""

    def filtered_observation_space(self):
        return ["sin_theta"]

    def compute_action(self, obs):
        type(self).calls += 1
        return np.array([-2.0 * obs["sin_theta"]], dtype=np.float32)


class FedCartTeacher(MaskingCartTeacher):
    """Sees the feeding skill's action next to two sensors."""


class FedPendulumTeacher(PendulumTeacher):
    pass


def _two_dials_env(render_mode=None):
    """A gymnasium simulator whose action space is MultiDiscrete."""
    import gymnasium

    class TwoDials(gymnasium.Env):
        observation_space = spaces.Box(-1.0, 1.0, (4,), np.float32)
        action_space = spaces.MultiDiscrete([3, 2])

        def reset(self, *, seed=None, options=None):
            return np.zeros(4, np.float32), {}

        def step(self, action):
            return np.zeros(4, np.float32), 0.0, True, False, {}

    return TwoDials()


def register_two_dials():
    import gymnasium

    if "TvrTwoDials-v0" not in gymnasium.registry:
        gymnasium.register("TvrTwoDials-v0", entry_point=_two_dials_env)
    return "TvrTwoDials-v0"
