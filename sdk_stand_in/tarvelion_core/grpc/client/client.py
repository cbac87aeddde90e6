"""Simulator client.

The agent SDK's client talks to a remote simulator. The stand-in's client
runs a gymnasium environment in-process instead; the environment is named by
``env_init``: a gymnasium id ("CartPole-v1") or a mapping
``{"gym_id": "Pendulum-v1", "kwargs": {...}}`` ("env" is accepted for
"gym_id"). Callers reach every operation through
``tarvelion_core.utils.grpc.run``.
"""

import os

import gymnasium
import numpy as np
from gymnasium import spaces

from tarvelion_core.agent.scenario.scenario import Scenario


def parse_env_init(env_init):
    """Return (gymnasium id, make kwargs) for an ``env_init`` payload."""
    if isinstance(env_init, str) and env_init:
        return env_init, {}
    if hasattr(env_init, "get"):
        gym_id = env_init.get("gym_id") or env_init.get("env")
        kwargs = env_init.get("kwargs") or {}
        if isinstance(gym_id, str) and gym_id and hasattr(kwargs, "items"):
            return gym_id, dict(kwargs)
    # The payload may carry credentials: the error names its type only.
    raise ValueError("env_init must be a gymnasium id or a mapping with "
                     "'gym_id' (or 'env') and optional 'kwargs', got a value of type %s"
                     % (type(env_init).__name__,))


def _render_mode(text):
    # Empty text and None both mean: no rendering.
    return text or None


class Client(object):

    def __init__(self, run_id, sim_id, client_id, address, env_init):
        self.run_id = run_id
        self.sim_id = sim_id
        self.client_id = client_id
        self.address = address
        self.env_init = env_init
        self.gym_id, self.gym_kwargs = parse_env_init(env_init)
        self.env = None
        self.observation_space = None
        self.action_space = None
        self.spec = None
        self.render_mode = None
        self.scenario = None
        self.reward_func = None
        self._seed_pending = None
        self._needs_reset = True
        self._reset_state()

    def _reset_state(self):
        self.observation = None
        self.steps = 0
        self.episode = 0
        self.total_steps = 0
        self.last_reward = None
        self.terminated = False
        self.truncated = False

    def __repr__(self):
        return "Client(sim_id=%r, client_id=%r, env=%r)" % (
            self.sim_id, self.client_id, self.gym_id)

    # Life cycle

    def init(self):
        """Create the environment; the spaces and spec are valid afterwards."""
        self._make_env()
        return True

    def _make_env(self):
        if self.render_mode is not None:
            # Frames are drawn off-screen; never try to open a display or audio.
            os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
            os.environ.setdefault("SDL_AUDIODRIVER", "dummy")
        env = gymnasium.make(self.gym_id, render_mode=self.render_mode, **self.gym_kwargs)
        if self.env is not None:
            self.env.close()
        self.env = env
        self.observation_space = env.observation_space
        self.action_space = env.action_space
        self.spec = env.spec
        self._needs_reset = True

    def _require_env(self, operation):
        if self.env is None:
            raise RuntimeError("%s() before init() on simulator client %r"
                               % (operation, self.client_id))
        return self.env

    def close(self):
        if self.env is not None:
            self.env.close()
            self.env = None
        self._needs_reset = True

    # Episodes

    def reset(self):
        """Start an episode under the current scenario; returns
        (observation, info)."""
        env = self._require_env("reset")
        options = None
        if self.scenario is not None:
            params = getattr(self.scenario, "params", None)
            if params is None and hasattr(self.scenario, "items"):
                params = self.scenario
            options = dict(params) if params else None
        seed, self._seed_pending = self._seed_pending, None
        observation, info = env.reset(seed=seed, options=options)
        self.observation = observation
        self.steps = 0
        self.episode += 1
        self.terminated = self.truncated = False
        self._needs_reset = False
        return observation, info

    def step(self, action):
        """One simulator step; returns (observation, reward, terminated,
        truncated, info)."""
        env = self._require_env("step")
        if self._needs_reset:
            raise RuntimeError("step() before reset() on simulator client %r"
                               % (self.client_id,))
        observation, reward, terminated, truncated, info = env.step(
            self.unwrap_action(action))
        if self.reward_func is not None:
            reward = self.reward_func(observation, reward)
        self.observation = observation
        self.steps += 1
        self.total_steps += 1
        self.last_reward = reward
        self.terminated, self.truncated = terminated, truncated
        return observation, reward, terminated, truncated, info

    def unwrap_action(self, action):
        """Turn an action as callers send it (often wrapped in a one-element
        list or array) into one the action space takes."""
        space = self.action_space
        if isinstance(space, spaces.Discrete):
            values = np.asarray(action).reshape(-1)
            if values.size != 1:
                raise ValueError("expected one action for %r, got %r" % (space, action))
            return int(values[0])
        if isinstance(space, (spaces.Box, spaces.MultiDiscrete, spaces.MultiBinary)):
            values = np.asarray(action, dtype=space.dtype)
            if values.size != int(np.prod(space.shape)):
                raise ValueError("action %r does not fit %r" % (action, space))
            return values.reshape(space.shape)
        if isinstance(action, (list, tuple)) and len(action) == 1 and not space.contains(action):
            return action[0]
        return action

    # Scenario, reward, rendering

    def set_scenario(self, scenario):
        """Use ``scenario`` from the next reset on: a ``Scenario`` (or any
        object with ``params``/``seed``), a mapping of reset options, or
        None for none."""
        self.scenario = scenario
        self._seed_pending = getattr(scenario, "seed", None)

    def set_reward_func(self, function):
        """From now on the step reward is ``function(observation, reward)``;
        None restores the simulator's reward."""
        self.reward_func = function

    def set_render_mode(self, text):
        """"rgb_array" makes frames available through get_render(); an
        empty text or None turns rendering off. A change recreates the
        environment, which then needs a reset."""
        mode = _render_mode(text)
        if mode == self.render_mode:
            return
        self.render_mode = mode
        if self.env is not None:
            self._make_env()

    def get_render(self):
        """The current frame (an RGB uint8 array for "rgb_array"), or None
        when rendering is off or nothing has been drawn yet."""
        if self.env is None or self.render_mode is None or self._needs_reset:
            return None
        return self.env.render()

    # Queries

    def state(self):
        return {"observation": self.observation, "steps": self.steps,
                "episode": self.episode, "total_steps": self.total_steps,
                "scenario": self.scenario, "last_reward": self.last_reward,
                "terminated": self.terminated, "truncated": self.truncated,
                "render_mode": self.render_mode, "env_id": self.gym_id,
                "sim_id": self.sim_id, "initialized": self.env is not None}

    def action_space_sample(self):
        self._require_env("action_space_sample")
        return self.action_space.sample()

    # Pickling: the environment stays behind and is rebuilt on arrival.

    def __getstate__(self):
        state = dict(self.__dict__)
        state["env"] = None
        state["_was_initialized"] = self.env is not None
        return state

    def __setstate__(self, state):
        was_initialized = state.pop("_was_initialized", False)
        self.__dict__.update(state)
        if was_initialized:
            self._make_env()


def make(run_id, sim_id, client_id, address, env_init):
    """Make a simulator client; call its ``init`` before anything else."""
    return Client(run_id, sim_id, client_id, address, env_init)
