import builtins

import pytest

from tarvelion_core.agent.skill import SelectorSkill, Skill
from tarvelion_core.agent.skill.e_skill_type import ESkillType
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.config.runtime_config import RuntimeConfig

from tarvelion_ray import drill_hooks
from tarvelion_ray.trainer import chooser_drill, drill_common, drill_loop

import fakes


class BalanceTeacher(Teacher):
    def filtered_observation_space(self):
        return ["pole_angle"]


@pytest.fixture
def log(monkeypatch):
    """One timeline of every record and log line of the trainer modules."""
    timeline = fakes.Log()
    for module in (drill_common, drill_loop, chooser_drill, drill_hooks):
        if hasattr(module, "telemetry_historian"):
            monkeypatch.setattr(module, "telemetry_historian", timeline)
        monkeypatch.setattr(module, "logger", timeline)
    return timeline


@pytest.fixture
def exits(monkeypatch):
    def fake_quit(code=None):
        raise SystemExit(code)

    monkeypatch.setattr(builtins, "quit", fake_quit)


@pytest.fixture
def rllib(monkeypatch):
    """Fake PPOConfig and model catalogue in both trainer modules; returns a
    function that sets what the next built algorithm plays."""
    state = {"catalog": fakes.Catalog()}

    def use(**algorithm_kwargs):
        cls = fakes.fresh_ppo_config(**algorithm_kwargs)
        state["config_cls"] = cls
        for module in (drill_loop, chooser_drill):
            monkeypatch.setattr(module, "PPOConfig", cls)
            monkeypatch.setattr(module, "ModelCatalog", state["catalog"])
        return cls

    use()
    use.state = state
    return use


@pytest.fixture
def runtime(tmp_path):
    config = RuntimeConfig()
    config.runtime.workers = 1
    config.runtime.envs_per_worker = 2
    config.runtime.model.checkpoint_path = str(tmp_path / "ckpt")
    config.env.name = "gym"
    config.env.init = "CartPole-v1"
    return config


@pytest.fixture
def skill():
    return Skill("balance", BalanceTeacher, scenarios=["s0", "s1", "s2"])


@pytest.fixture
def selector():
    children = [Skill(name, BalanceTeacher) for name in ("alpha", "beta", "gamma")]
    return SelectorSkill("chooser", BalanceTeacher, children)


LEARNED = ESkillType.LEARNED
SELECTOR = ESkillType.SELECTOR
