"""SkillDemo on a fake RLlib: its bundle, and the trained weights driving the evaluation."""
import types

import numpy as np
import pytest
from gymnasium import spaces

from tarvelion_core.grpc.client.client_config import ClientConfig

from tarvelion_ray import showcase
from tarvelion_ray.showcase import SkillDemo

import fakes


def policy_space(feeding=0, teacher=4):
    """A policy's input as RLlib flattens it, with the environment's Dict as
    `original_space`: the teacher's part, then one Discrete(2) per feeding
    skill, and a mask over two actions."""
    observation = spaces.Tuple([spaces.Box(-np.inf, np.inf, (teacher,))] + [spaces.Discrete(2)] * feeding)
    original = spaces.Dict({"action_mask": spaces.Box(0, 1, (2,), np.int8), "observation": observation})
    return types.SimpleNamespace(shape=(teacher + 2 * feeding + 2,), original_space=original)


class Policy:
    # What the checkpoint was trained on; a test may change it.
    trained_space = policy_space()

    def __init__(self, events, weights, observation_space=None):
        self.events = events
        self.weights = weights
        self.observation_space = observation_space or policy_space()

    def from_checkpoint(self, path):
        self.events.append(("from_checkpoint", path))
        return {"default_policy": Policy(self.events, "trained", type(self).trained_space)}

    def get_weights(self):
        return self.weights

    def set_weights(self, weights):
        self.events.append(("set_weights", weights))


class DemoAlgorithm:
    def __init__(self, config):
        self.config = config
        self.events = config.events
        self.policy = Policy(self.events, "fresh", getattr(self, "built_space", None))

    def get_policy(self):
        return self.policy

    # What the evaluation returns; a test may change it.
    evaluation = {"episodes_this_iter": 10, "episode_reward_mean": 500.0}

    def evaluate(self):
        self.events.append(("evaluate",))
        return {"evaluation": self.evaluation}

    def stop(self):
        self.events.append(("stop",))


@pytest.fixture
def demo_rllib(monkeypatch):
    events = []

    class Config(fakes.PPOConfig):
        built = []

        def __init__(self):
            super().__init__()
            self.events = events

        def build(self, *args, **kwargs):
            self.calls.append(("build", args, kwargs))
            algo = DemoAlgorithm(self)
            Config.built.append(algo)
            return algo

    catalog = fakes.Catalog()
    monkeypatch.setattr(showcase, "PPOConfig", Config)
    monkeypatch.setattr(showcase, "ModelCatalog", catalog)
    Config.catalog = catalog
    return Config


SETTINGS = {"env": {"name": "gym", "init": "CartPole-v1"}}


def test_constructor_keeps_the_settings():
    demo = SkillDemo(skill="k", config={"env": {"name": "t"}}, sensors=[], perceptors=[])
    assert (demo.gym_settings, demo.training_config, demo.algo) == ({"name": "t"}, {}, None)


def test_bundle_and_configuration(skill, demo_rllib, capsys, tmp_path):
    demo = SkillDemo(skill, SETTINGS, ["sensor"], ["perceptor"])
    assert demo.demo(str(tmp_path)) is None
    config = demo_rllib.built[0].config
    assert [c[0] for c in config.calls] == ["PPOConfig", "rollouts", "resources", "environment", "rl_module",
                                            "training", "evaluation", "build"]
    assert config.call("rollouts")[2] == {"num_rollout_workers": 1}
    inner = config.call("environment")[2]["env_config"]["tarvelion"]
    assert list(inner) == ["skill", "id", "env_init", "teacher_cls", "first_scenario", "sensors", "perceptors",
                           "skill_groups", "historian_moniker", "historian_topic", "is_render_enabled",
                           "record_env", "monitor"]
    assert inner["skill"] is skill and (inner["id"], inner["env_init"]) == ("gym", "CartPole-v1")
    assert inner["skill_groups"] == [] and inner["record_env"] == str(tmp_path)
    assert inner["is_render_enabled"] is True and inner["first_scenario"] == "s0"
    # The trainers' network and stack, so trained weights fit.
    assert demo_rllib.catalog.registered[0][0] == "tarvelion_action_masking_model"
    assert config.call("training")[2]["model"]["custom_model"] == "tarvelion_action_masking_model"
    assert config.call("rl_module")[2] == {"_enable_rl_module_api": False}
    evaluation = config.call("evaluation")[2]
    assert evaluation["evaluation_num_workers"] == 1
    assert not {"monitor", "record_env", "is_render_enabled"} & set(evaluation["evaluation_config"])
    assert capsys.readouterr().out == "{'evaluation': {'episodes_this_iter': 10, 'episode_reward_mean': 500.0}}\n"
    assert demo.algo is None


def test_untrained_skill_is_evaluated_as_built(skill, demo_rllib, tmp_path):
    skill.get_checkpoint_dir = lambda: pytest.fail("checkpoint asked for an untrained skill")
    SkillDemo(skill, SETTINGS, [], []).demo(str(tmp_path))
    assert demo_rllib.built[0].events == [("evaluate",)]


def test_trained_weights_drive_the_evaluation(skill, demo_rllib, tmp_path):
    skill.set_checkpoint_directory("/ckpt/balance")
    skill.done_training = True
    SkillDemo(skill, SETTINGS, [], []).demo(str(tmp_path))
    assert demo_rllib.built[0].events == [("from_checkpoint", "/ckpt/balance"), ("set_weights", "trained"),
                                          ("evaluate",)]


@pytest.mark.parametrize("settings", [{}, {"env": {"init": "CartPole-v1"}}])
def test_settings_without_a_name_fail_before_building(skill, demo_rllib, settings, tmp_path):
    with pytest.raises(KeyError, match="name"):
        SkillDemo(skill, settings, [], []).demo(str(tmp_path))
    assert demo_rllib.built == []


def test_curriculum_function_is_the_skills(skill):
    skill.handle_curriculum = lambda results: ("handled", results)
    assert SkillDemo(skill, {}, [], []).curriculum_fn_callback("r", "env", "ctx") == ("handled", "r")


def test_bundle_takes_the_settings_skill_groups_and_a_host_folder(skill, demo_rllib, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    groups = ["group"]
    SkillDemo(skill, {"env": {"name": "gym"}}, [], [], skill_groups=groups).demo("videos")
    inner = demo_rllib.built[0].config.call("environment")[2]["env_config"]["tarvelion"]
    # No "init" given: the settings record's own default applies.
    assert "env_init" not in inner
    assert ClientConfig.model_validate(inner).env_init == ClientConfig().env_init
    assert inner["skill_groups"] is groups
    # Recorded by an evaluation worker that may run in another directory.
    assert inner["record_env"] == str(tmp_path / "videos")


@pytest.mark.parametrize("trained, built, message", [
    (policy_space(feeding=2), policy_space(), "Skill 'balance' was trained with 2 feeding skills and the "
                                              "demonstration feeds it 0: give SkillDemo the skill groups it was "
                                              "trained with, SkillDemo(..., skill_groups=...)"),
    (policy_space(), policy_space(feeding=1), "was trained with 0 feeding skills and the demonstration feeds it 1"),
    (policy_space(teacher=5), policy_space(), "The checkpoint of skill 'balance' takes a policy input of shape "
                                              "(7,) and the demonstration gives one of shape (6,): give SkillDemo "
                                              "the sensors, perceptors and skill groups (skill_groups=...)"),
])
def test_trained_input_that_does_not_fit_fails_before_the_evaluation(skill, demo_rllib, tmp_path, monkeypatch,
                                                                      capsys, trained, built, message):
    monkeypatch.setattr(Policy, "trained_space", trained)
    monkeypatch.setattr(DemoAlgorithm, "built_space", built, raising=False)
    skill.set_checkpoint_directory("/ckpt/balance")
    skill.done_training = True
    with pytest.raises(ValueError) as error:
        SkillDemo(skill, SETTINGS, [], []).demo(str(tmp_path))
    assert message in str(error.value)
    # The algorithm built for it is stopped, not left running.
    assert demo_rllib.built[0].events == [("from_checkpoint", "/ckpt/balance"), ("stop",)]
    assert capsys.readouterr().out == ""


def test_an_evaluation_that_ran_no_episode_fails_and_stops_its_algorithm(skill, demo_rllib, tmp_path, monkeypatch,
                                                                         capsys):
    # What RLlib returns when the evaluation worker is lost during evaluate().
    monkeypatch.setattr(DemoAlgorithm, "evaluation", {"episodes_this_iter": 0, "episode_reward_mean": float("nan")})
    with pytest.raises(RuntimeError) as error:
        SkillDemo(skill, SETTINGS, [], []).demo(str(tmp_path))
    assert str(error.value) == ("The demonstration of skill 'balance' ran no episode: its evaluation worker may have "
                                "been lost (a killed process or a lost node); run the demonstration again")
    assert demo_rllib.built[0].events == [("evaluate",), ("stop",)]
    assert capsys.readouterr().out == ""


def test_a_skill_done_training_without_a_checkpoint_is_refused_by_name(skill, demo_rllib, tmp_path):
    skill.done_training = True
    with pytest.raises(ValueError, match="Skill 'balance' has no checkpoint: train it first"):
        SkillDemo(skill, SETTINGS, [], []).demo(str(tmp_path))
    assert demo_rllib.built[0].events == [("stop",)]
