"""Teachers, controllers and simulator managers for the registry's runs on
Ray; the tests ship this module to the workers by value."""
from tarvelion_core.agent.controller.controller import Controller
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.sim.sim_manager import SimManager


class CartTeacher(Teacher):
    def filtered_observation_space(self):
        return ["cart_position", "pole_angle"]


class PushLeft(Controller):
    def filtered_observation_space(self):
        return ["pole_angle"]

    def compute_action(self, obs):
        return 0


class PushRight(PushLeft):
    def compute_action(self, obs):
        return 1


class NoSimManager(SimManager):
    """Has no simulator to give."""

    def create(self):
        return None


class NoAddressManager(SimManager):
    """Gives simulators that have no address."""

    def sim_get_address(self, sim_id):
        return None


def simulator_view(env):
    """What a worker's environment and its simulator client hold."""
    env = env.unwrapped  # below the video recorder
    return {"sim_id": env.sim_id, "render_mode": env.client.render_mode, "scenario": env.client.scenario,
            "wrapped_render_mode": env.render_mode}
