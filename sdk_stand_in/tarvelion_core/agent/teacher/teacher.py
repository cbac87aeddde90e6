"""Base class of teachers: the user code that shapes a learned skill.

A teacher class is built without arguments. Every hook has a neutral
default except ``filtered_observation_space``, which each teacher must
define: it lists the observation keys (sensor names and perceptor outputs)
the skill gets to see.
"""


class Teacher(object):

    def filtered_observation_space(self):
        raise NotImplementedError(
            "%s must define filtered_observation_space()" % type(self).__name__)

    def transform_obs(self, obs, action):
        return obs

    def compute_reward(self, obs, action, sim_reward):
        return sim_reward

    def compute_success_criteria(self, obs, action):
        return False

    def compute_termination(self, obs, action):
        return False

    def compute_action_mask(self, obs, action):
        return None

    def transform_action(self, obs, action):
        return action
