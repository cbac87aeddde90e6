"""Test doubles for the runner tests: one event log for telemetry, policy
queries and constructions, and scripted policies in place of checkpoints."""
import numpy as np
from gymnasium import spaces

from tarvelion_core.agent.controller.controller import Controller
from tarvelion_core.agent.skill import ProgrammedSkill, SelectorSkill, Skill
from tarvelion_core.agent.teacher.teacher import Teacher

from tarvelion_ray.env import chooser_exec, chooser_gym, coach_lens, drill_gym, rulebook_exec, solo_runner


class Sensor:
    def __init__(self, name):
        self.name = name


SENSORS = [Sensor("a"), Sensor("b")]
OBS = np.array([1.5, -2.0], dtype=np.float32)


class EventLog:
    """Telemetry records, policy queries and constructions, in call order."""

    def __init__(self):
        self.events = []

    def sink(self, category=None, category_sub=None, data=None):
        self.events.append((category, category_sub, data))

    def enable(self, **session):
        pass

    def error(self, text):
        self.events.append(("log-error", text, None))

    def kinds(self):
        return [(e[0], e[1]) for e in self.events]


class ScriptedPolicy:
    """A restored policy's stand-in: answers `actions` in turn (the last one
    repeats; a callable answers for the input it is given) and logs every
    query. `observation_space`, when given, is the space it was trained on,
    as RLlib keeps it."""

    def __init__(self, log, name, actions=(0,), observation_space=None):
        self.log, self.name, self.actions = log, name, list(actions)
        self.inputs = []
        self.outputs = []
        if observation_space is not None:
            self.observation_space = observation_space

    def compute_single_action(self, obs, explore=None):
        self.inputs.append(obs)
        self.log.events.append(("policy", self.name, {"explore": explore}))
        action = self.actions.pop(0) if len(self.actions) > 1 else self.actions[0]
        if callable(action):
            action = action(obs)
        self.outputs.append(action)
        return action, [], {}


class Policies:
    """create_model_from_skill's stand-in: one ScriptedPolicy per restore."""

    def __init__(self, log):
        self.log = log
        self.script = {}
        self.trained_on = {}  # name -> the observation space its policy was trained on
        self.made = {}

    def __call__(self, skill):
        name = skill.get_name()
        self.log.events.append(("restore", name, None))
        policy = ScriptedPolicy(self.log, name, self.script.get(name, (0,)), self.trained_on.get(name))
        self.made.setdefault(name, []).append(policy)
        return policy

    def __getitem__(self, name):
        return self.made[name][-1]


def install(monkeypatch):
    """Routes every module's telemetry into one EventLog and restores
    scripted policies; returns (log, policies)."""
    log = EventLog()
    for module in (coach_lens, rulebook_exec):
        monkeypatch.setattr(module, "logger", log)
    for module in (coach_lens, rulebook_exec, drill_gym, chooser_gym):
        monkeypatch.setattr(module, "telemetry_historian", log)
    policies = Policies(log)
    monkeypatch.setattr(solo_runner, "create_model_from_skill", policies)
    monkeypatch.setattr(chooser_exec, "create_model_from_skill", policies)
    return log, policies


def teacher(log=None, name="Coach", keys=("a", "b"), mask=None, success=False, termination=False, act=None):
    """A teacher class on the SDK's base; its construction is logged."""

    def init(self):
        if log is not None:
            log.events.append(("built", name, None))

    body = {
        "__init__": init,
        "filtered_observation_space": lambda self: list(keys),
        "compute_action_mask": lambda self, obs, action: mask,
        "compute_success_criteria": lambda self, obs, action: success,
        "compute_termination": lambda self, obs, action: termination,
    }
    if act is not None:
        body["transform_action"] = lambda self, obs, action: act(action)
    return type(name, (Teacher,), body)


def controller(log=None, name="Pilot", action=0, success=False, termination=False):
    """A controller class on the SDK's base; `action`, `success` may be
    callables of the filtered observation / of (obs, action)."""

    def init(self):
        if log is not None:
            log.events.append(("built", name, None))

    return type(name, (Controller,), {
        "__init__": init,
        "filtered_observation_space": lambda self: ["a"],
        "compute_action": lambda self, obs: action(obs) if callable(action) else action,
        "compute_success_criteria": lambda self, obs, act: success(obs, act) if callable(success) else success,
        "compute_termination": lambda self, obs, act: termination,
    })


def learned(name, teacher_cls, action_space=spaces.Discrete(3)):
    return Skill(name, teacher_cls, action_space=action_space)


def programmed(name, controller_cls, action_space=spaces.Discrete(3)):
    return ProgrammedSkill(name, controller_cls, action_space=action_space)


def selector(name, teacher_cls, children, **kwargs):
    return SelectorSkill(name, teacher_cls, children, **kwargs)


def keep_raw_observations(env):
    """Every simulator observation the environment's client returns, in order."""
    seen = []
    client = env.client
    reset, step = client.reset, client.step

    def keep_reset():
        obs, info = reset()
        seen.append(obs)
        return obs, info

    def keep_step(action):
        result = step(action)
        seen.append(result[0])
        return result

    client.reset, client.step = keep_reset, keep_step
    return seen
