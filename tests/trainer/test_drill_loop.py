"""SkillTrainer on a fake RLlib: configuration, iteration loop, records, curriculum, checkpoint."""
import math

import pytest

from tarvelion_ray.drill_hooks import TarvelionCallbacks
from tarvelion_ray.model.policy_net import TorchSkillModel
from tarvelion_ray.trainer import drill_loop
from tarvelion_ray.trainer.drill_loop import SkillTrainer

from conftest import LEARNED


def make(skill, runtime, sensors=("sensor",), perceptors=("perceptor",), groups=("group",)):
    return SkillTrainer(skill, LEARNED, runtime, list(sensors), list(perceptors), list(groups))


def test_constructor_keeps_values(skill, runtime):
    trainer = SkillTrainer(skill=skill, skill_type=LEARNED, config=runtime, sensor=["s"], perceptors=[],
                           skill_groups=[])
    assert (trainer.skill, trainer.sensors, trainer.algo) == (skill, ["s"], None)
    with pytest.raises(TypeError):
        SkillTrainer(skill=skill, skill_type=LEARNED, config=runtime, sensors=["s"], perceptors=[], skill_groups=[])


def test_builds_ppo_on_the_model_stack_with_the_bundle(skill, runtime, rllib, log, monkeypatch):
    monkeypatch.setattr(drill_loop.settings, "TARVELION_HISTORIAN_MONIKER", "moniker")
    monkeypatch.setattr(drill_loop.settings, "TARVELION_HISTORIAN_TOPIC", "topic")
    trainer = make(skill, runtime)
    trainer.train(1)
    assert rllib.state["catalog"].registered == [("tarvelion_action_masking_model", TorchSkillModel)]
    config = rllib.state["config_cls"].built[0].config
    assert [c[0] for c in config.calls] == ["PPOConfig", "rollouts", "resources", "environment", "rl_module",
                                            "training", "evaluation", "callbacks", "build"]
    assert config.call("rollouts")[2] == {"num_rollout_workers": 1, "num_envs_per_worker": 2}
    assert config.call("resources")[2] == {"num_gpus": 0}
    env_kwargs = config.call("environment")[2]
    # The curriculum runs in the host; RLlib gets no env-task function.
    assert list(env_kwargs) == ["env", "env_config"] and env_kwargs["env"] == "tarvelion"
    bundle = env_kwargs["env_config"]
    assert list(bundle) == ["tarvelion"]
    inner = bundle["tarvelion"]
    assert list(inner) == ["skill", "id", "env_init", "teacher_cls", "first_scenario", "sensors", "perceptors",
                           "skill_groups", "historian_moniker", "historian_topic"]
    assert inner["skill"] is skill and inner["sensors"] is trainer.sensors and inner["skill_groups"] is trainer.skill_groups
    assert (inner["id"], inner["env_init"], inner["first_scenario"]) == ("gym", "CartPole-v1", "s0")
    assert inner["teacher_cls"] is skill.get_teacher_cls()
    assert (inner["historian_moniker"], inner["historian_topic"]) == ("moniker", "topic")
    assert config.call("rl_module")[2] == {"_enable_rl_module_api": False}
    training = config.call("training")[2]
    assert training == {"_enable_learner_api": False,
                        "model": {"custom_model": "tarvelion_action_masking_model", "_disable_preprocessor_api": False}}
    assert list(training["model"]) == ["custom_model", "_disable_preprocessor_api"]
    assert config.call("evaluation")[2] == {
        "evaluation_num_workers": 1, "evaluation_interval": 5, "evaluation_duration": 10,
        "evaluation_parallel_to_training": False, "evaluation_config": {"explore": False}}
    assert config.call("callbacks")[1] == (TarvelionCallbacks,)
    assert config.call("build")[2] == {"use_copy": True}


def test_iteration_lines_records_and_their_order(skill, runtime, rllib, log):
    rllib(steps=[{}, {}, {}, {}, {"rewards": [12.0, 3.0, 21.0]}])
    trainer = make(skill, runtime)
    trainer.train(5)
    timeline = [(e[0], e[2]) if e[0] == "sink" else e for e in log.events if e[0] in ("sink", "info")]
    per_iteration = timeline[:3]
    assert per_iteration == [("info", "Training 'LEARNED' 'balance' for 1/5 training cycles"),
                             ("sink", "training_result"), ("sink", "skill-training-iteration")]
    # The evaluating iteration: both callback records before the trainer's.
    fifth = timeline[-6:-1]
    assert fifth[0] == ("info", "Training 'LEARNED' 'balance' for 5/5 training cycles")
    assert fifth[1:4] == [("sink", "evaluation_metrics"), ("sink", "training_result"),
                          ("sink", "skill-training-iteration")]
    assert fifth[4] == ("info", '- result: : {"mean": 12.0, "max": 21.0, "min": 3.0, "count": 3, '
                                'episode_length_mean: 15.0}')
    records = [e for e in log.records("agent")]
    assert [r[3]["iteration"] for r in records] == [0, 1, 2, 3, 4]
    data = records[0][3]
    assert list(data) == ["name", "is_done", "iteration", "iteration_total", "result"]
    assert (data["name"], data["is_done"], data["iteration_total"]) == ("balance", False, 5)


def test_scrubbed_copy_leaves_the_callbacks_record_alone(skill, runtime, rllib, log):
    make(skill, runtime).train(1)
    callbacks_result = log.records("training_result")[0][3]["result"]
    scrubbed = log.records("agent")[0][3]["result"]
    assert scrubbed is not callbacks_result
    assert callbacks_result["config"]["env_config"] == {"tarvelion": "bundle"}
    assert callbacks_result["config"]["callbacks"] == "CB"
    cleared = ["env_config", "env_task_fn", "torch_compile_learner_what_to_compile", "sample_collector",
               "policy_mapping_fn", "callbacks"]
    assert {k: scrubbed["config"][k] for k in cleared} == dict.fromkeys(cleared)
    assert scrubbed["config"]["lr"] == 5e-5 and scrubbed["hist_stats"] is callbacks_result["hist_stats"]


def test_iteration_without_finished_episode_keeps_training(skill, runtime, rllib, log):
    rllib(steps=[{"rewards": []}, {"rewards": [5.0]}])
    make(skill, runtime).train(2)
    reward_lines = [line for line in log.lines() if line.startswith("- result: ")]
    assert reward_lines[0] == '- result: : {"mean": nan, "max": nan, "min": nan, "count": 0, episode_length_mean: 15.0}'
    assert len(reward_lines) == 2 and skill.get_checkpoint_dir() is not None


def test_not_mastered_warns_marks_done_and_saves(skill, runtime, rllib, log):
    make(skill, runtime).train(3)
    assert len(log.records("agent")) == 3
    assert log.lines("warning") == ["WARNING: skill balance has trained for 3 but has not mastered every scenario!"]
    assert skill.done_training is True
    location = runtime.runtime.model.checkpoint_path + "/balance"
    assert rllib.state["config_cls"].built[0].saved == [location]
    assert log.lines()[-1] == "Saving skill 'balance' checkpoint to '" + location + "'"
    assert skill.get_checkpoint_dir() == location


def test_zero_iterations_still_warn_and_save(skill, runtime, rllib, log):
    make(skill, runtime).train(0)
    assert log.records() == []
    assert log.lines("warning") == ["WARNING: skill balance has trained for 0 but has not mastered every scenario!"]
    assert skill.get_checkpoint_dir() == runtime.runtime.model.checkpoint_path + "/balance"


@pytest.mark.parametrize("checkpoint_path, location", [
    # An absolute path is joined as it stands.
    ("{tmp}/ckpt/", "{tmp}/ckpt//balance"),
    # A relative one is resolved against the host's working directory, where
    # environments on other nodes could not find it.
    ("./checkpoints", "{tmp}/host/checkpoints/balance"),
    ("ckpt/", "{tmp}/host/ckpt/balance"),
])
def test_checkpoint_location_is_absolute(skill, runtime, rllib, log, tmp_path, monkeypatch, checkpoint_path,
                                         location):
    (tmp_path / "host").mkdir()
    monkeypatch.chdir(tmp_path / "host")
    runtime.runtime.model.checkpoint_path = checkpoint_path.format(tmp=tmp_path)
    make(skill, runtime).train(1)
    location = location.format(tmp=tmp_path)
    assert rllib.state["config_cls"].built[0].saved == [location]
    assert skill.get_checkpoint_dir() == location
    assert log.lines()[-1] == "Saving skill 'balance' checkpoint to '" + location + "'"


@pytest.mark.parametrize("done_after, iterations", [(2, [0, 1]), (0, [0])])
def test_early_stop_once_the_skill_is_done(skill, runtime, rllib, log, done_after, iterations):
    built = rllib.state["config_cls"].built
    skill.is_done_training = lambda: (built[0].iteration if built else 0) >= done_after
    make(skill, runtime).train(10)
    assert [r[3]["iteration"] for r in log.records("agent")] == iterations
    assert len([line for line in log.lines() if line.startswith("- result: ")]) == len(iterations)
    assert log.lines("warning") == [] and skill.done_training is False


def test_curriculum_rule_on_one_environment(skill, runtime):
    trainer = make(skill, runtime)
    env = __import__("fakes").Env()
    env.counter = 100
    assert trainer.curriculum_fn_callback({}, env, None) == "s0" and env.counter == 0
    env.counter = 101
    assert trainer.curriculum_fn_callback({}, env, None) == "s1" and env.counter == 0


def test_curriculum_moves_last_and_reach_every_environment(skill, runtime, rllib, log):
    # Iteration 1: two envs master s0 at once (one move only); 2: nothing; 3: s1; 4: s2 -> done.
    rllib(steps=[{"counters": [150, 120, 5]}, {"counters": [40, 0, 0]}, {"counters": [0, 0, 101]},
                 {"counters": [200, 0, 0]}], envs_per_worker=(2, 1), eval_envs=(1,), task="s0")
    make(skill, runtime).train(10)
    algo = rllib.state["config_cls"].built[0]
    assert [r[3]["is_done"] for r in log.records("agent")] == [False, False, False, True]
    assert skill.get_current_scenario() == "s2" and skill.is_done_training()
    for env in algo.workers.envs() + algo.evaluation_workers.envs():
        assert env.tasks_set == ["s1", "s2"] and env.counter == 0
    assert log.lines("warning") == []


def test_restore_path(skill, runtime, rllib, log, monkeypatch):
    import fakes
    restored = fakes.Algorithm(envs_per_worker=(1,), task="s0")
    seen = []
    monkeypatch.setattr(drill_loop, "Algorithm",
                        type("A", (), {"from_checkpoint": staticmethod(lambda p: seen.append(p) or restored)}))
    skill.set_checkpoint_directory("")  # an empty text is a checkpoint too
    skill.move_to_next_scenario()
    trainer = make(skill, runtime)
    trainer.train(1)
    assert seen == [""] and trainer.algo is restored and rllib.state["config_cls"].built == []
    assert rllib.state["catalog"].registered  # registered before restoring
    # Restored environments follow the skill's current scenario.
    assert [e.task for e in restored.workers.envs() + restored.evaluation_workers.envs()] == ["s1", "s1"]
    assert log.lines()[0] == "Training 'LEARNED' 'balance' for 1/1 training cycles"


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("error, printed", [
    (FileNotFoundError("no checkpoint at /nowhere"), "no checkpoint at /nowhere"),
    # an error that cannot be shown still ends the run
    (Unprintable(), "<unprintable Unprintable object>"),
])
def test_failed_restore_reports_and_exits_with_failure(skill, runtime, rllib, log, exits, monkeypatch, capsys,
                                                       error, printed):
    def broken(path):
        raise error

    monkeypatch.setattr(drill_loop, "Algorithm", type("A", (), {"from_checkpoint": staticmethod(broken)}))
    skill.set_checkpoint_directory("/nowhere")
    trainer = make(skill, runtime)
    with pytest.raises(SystemExit) as ended:
        trainer.train(3)
    assert ended.value.code == 1
    out, err = capsys.readouterr()
    assert out == printed + "\n"
    assert err.startswith("Traceback (most recent call last):") and type(error).__name__ in err
    assert log.events == [] and trainer.algo is None
