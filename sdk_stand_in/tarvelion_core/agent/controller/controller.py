"""Base class of controllers: the user code behind a programmed skill.

A controller class is built without arguments. It lists the observation
keys it reads and computes actions from the filtered observation itself.
"""


class Controller(object):

    def filtered_observation_space(self):
        raise NotImplementedError(
            "%s must define filtered_observation_space()" % type(self).__name__)

    def compute_action(self, obs):
        raise NotImplementedError(
            "%s must define compute_action(obs)" % type(self).__name__)

    def compute_success_criteria(self, obs, action):
        return False

    def compute_termination(self, obs, action):
        return False
