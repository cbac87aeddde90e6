import pickle
from typing import Optional

import cloudpickle
import pytest
from pydantic import BaseModel, ValidationError

from tarvelion_core.agent.scenario.scenario import Scenario
from tarvelion_core.agent.sensor.sensor import Sensor
from tarvelion_core.agent.skill import Skill, SkillGroup
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.config.runtime_config import RuntimeConfig
from tarvelion_core.grpc.client.client_config import ClientConfig, ClientConfigBase
from tarvelion_core.settings import Settings


class BalanceTeacher(Teacher):
    def filtered_observation_space(self):
        return ["pole_angle"]


def test_client_config_keeps_user_objects_as_given():
    skill = Skill("balance", BalanceTeacher)
    sensors = [Sensor("cart_position"), Sensor("pole_angle")]
    groups = [SkillGroup(Skill("feeder", BalanceTeacher), skill)]
    children = {"b": Skill("b", BalanceTeacher), "a": Skill("a", BalanceTeacher)}
    scenario = Scenario("start", {"low": 0.0})
    record = ClientConfig.model_validate({
        "skill": skill, "id": "gym", "env_init": {"gym_id": "CartPole-v1"},
        "teacher_cls": BalanceTeacher, "first_scenario": scenario,
        "sensors": sensors, "perceptors": (), "skill_groups": groups,
        "child_agent_id_skill_map": children, "historian_moniker": "m",
        "historian_topic": "t", "unknown_key": object()})

    assert record.skill is skill and record.teacher_cls is BalanceTeacher
    assert record.sensors is sensors and record.skill_groups is groups
    assert record.first_scenario is scenario and record.perceptors == ()
    assert list(record.child_agent_id_skill_map) == ["b", "a"]
    assert not hasattr(record, "unknown_key")

    copy = pickle.loads(cloudpickle.dumps(record))
    assert copy.skill.get_name() == "balance" and copy.teacher_cls is BalanceTeacher


def test_client_config_defaults_are_fresh_per_record():
    a, b = ClientConfig.model_validate({}), ClientConfig()
    assert (a.id, a.env_init, a.skill, a.first_scenario, a.max_steps) == (None, None, None, None, 1000)
    assert (a.is_render_enabled, a.render, a.record_env, a.monitor) == (False, "rgb_array", None, False)
    assert a.skill_groups == a.sensors == a.perceptors == [] and a.child_agent_id_skill_map == {}
    a.sensors.append(Sensor("x"))
    assert b.sensors == []


def test_client_config_base_as_a_field_type():
    class Holder(BaseModel):
        tarvelion: Optional[ClientConfigBase] = None

    held = Holder.model_validate({"tarvelion": {"id": "gym", "skill": object()}})
    assert held.tarvelion.id == "gym"
    full = ClientConfig(id="gym", skill=Skill("s", BalanceTeacher))
    assert Holder(tarvelion=full).tarvelion is full


def test_runtime_config_from_mappings_and_defaults():
    config = RuntimeConfig(runtime={"workers": 0, "model": {"checkpoint_path": "/tmp/ck"}},
                           env={"name": "sim-a", "init": {"gym_id": "Pendulum-v1"}})
    assert (config.runtime.workers, config.runtime.envs_per_worker) == (0, 1)
    assert config.runtime.model.checkpoint_path == "/tmp/ck"
    assert (config.env.name, config.env.init) == ("sim-a", {"gym_id": "Pendulum-v1"})

    default = RuntimeConfig()
    assert (default.runtime.workers, default.runtime.model.checkpoint_path) == (1, "./checkpoints")
    assert (default.env.name, default.env.init) == ("gym", "CartPole-v1")
    for bad in ({"workers": -1}, {"envs_per_worker": 0}):
        with pytest.raises(ValidationError):
            RuntimeConfig(runtime=bad)


def test_settings_defaults_and_environment_overrides():
    assert Settings(environ={}).TARVELION_HISTORIAN_MONIKER == "tarvelion-historian"
    assert Settings(environ={}).TARVELION_HISTORIAN_TOPIC == "tarvelion/telemetry"
    secret = Settings(environ={"TARVELION_HISTORIAN_MONIKER": "mqtt://user:hunter2@broker"})
    assert "hunter2" not in repr(secret) and "TARVELION_HISTORIAN_MONIKER" in repr(secret)
    custom = Settings(environ={"TARVELION_HISTORIAN_TOPIC": "lab/t"})
    assert custom.TARVELION_HISTORIAN_TOPIC == "lab/t"
    from tarvelion_core.settings import settings
    assert isinstance(settings, Settings)
