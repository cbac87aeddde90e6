"""A small gymnasium environment with an action mask, for the policy network's tests.

Each step shows a target action (as a Discrete component) next to noise of
every other component kind the network handles; picking the target pays 1.
The mask allows the target and one other action. A masked action is never
legal: the environment raises, so any run that takes one fails loudly.
"""
import gymnasium as gym
import numpy as np
from gymnasium import spaces

N_ACTIONS = 4
EPISODE_STEPS = 10


class MaskedActionTaken(RuntimeError):
    pass


class MaskedTargetEnv(gym.Env):
    observation_space = spaces.Dict(
        {
            "observation": spaces.Tuple(
                (
                    spaces.Box(-1.0, 1.0, shape=(3,), dtype=np.float32),
                    spaces.Discrete(N_ACTIONS),
                    spaces.MultiDiscrete([2, 3]),
                    spaces.Box(-1.0, 1.0, shape=(2, 2), dtype=np.float32),
                )
            ),
            "action_mask": spaces.Box(0, 1, shape=(N_ACTIONS,), dtype=np.int8),
        }
    )
    action_space = spaces.Discrete(N_ACTIONS)

    def __init__(self, config=None):
        self.steps = 0
        self.target = 0
        self.mask = np.ones(N_ACTIONS, dtype=np.int8)

    def _observe(self):
        rng = self.np_random
        self.target = int(rng.integers(N_ACTIONS))
        other = int(rng.choice([a for a in range(N_ACTIONS) if a != self.target]))
        self.mask = np.zeros(N_ACTIONS, dtype=np.int8)
        self.mask[[self.target, other]] = 1
        observation = (
            rng.uniform(-1.0, 1.0, size=3).astype(np.float32),
            self.target,
            rng.integers([2, 3]).astype(np.int64),
            rng.uniform(-1.0, 1.0, size=(2, 2)).astype(np.float32),
        )
        return {"observation": observation, "action_mask": self.mask.copy()}

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.steps = 0
        return self._observe(), {}

    def step(self, action):
        action = int(action)
        if not self.mask[action]:
            raise MaskedActionTaken("masked action %d taken (mask %s)" % (action, self.mask.tolist()))
        reward = 1.0 if action == self.target else 0.0
        self.steps += 1
        return self._observe(), reward, self.steps >= EPISODE_STEPS, False, {}
