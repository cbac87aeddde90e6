"""The trainers and the demonstration on real Ray, RLlib and the CartPole simulator."""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import uuid

import gymnasium as gym
import numpy as np
import pytest
import ray
from gymnasium import spaces

from tarvelion_core.agent.controller.controller import Controller
from tarvelion_core.agent.perceptor.perceptor import Perceptor
from tarvelion_core.agent.scenario.scenario import Scenario
from tarvelion_core.agent.sensor.sensor import CARTPOLE_SENSOR_NAMES, sensors_for
from tarvelion_core.agent.skill import ProgrammedSelectorSkill, ProgrammedSkill, Skill, SkillGroup
from tarvelion_core.agent.teacher.teacher import Teacher
from tarvelion_core.config.runtime_config import RuntimeConfig
from tarvelion_core.sim.sim_manager import SimManager
from tarvelion_core.singletons.telemetry_historian import telemetry_historian

from tarvelion_ray.actor.actor import Actor
from tarvelion_ray.env.gym_registry import EnvMgr
from tarvelion_ray.env.solo_runner import BaseSkillProcessor
from tarvelion_ray.showcase import SkillDemo
from tarvelion_ray.trainer.drill_loop import SkillTrainer

from conftest import LEARNED
from videos import frame_count

pytestmark = pytest.mark.slow

# Workers unpickle the teachers and perceptors of this module by value.
ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])

SENSORS = sensors_for(CARTPOLE_SENSOR_NAMES)
GOAL_STEPS = 200


class PoleLean(Perceptor):
    def perceive(self, sensor_space):
        return {"pole_lean": float(sensor_space["pole_angle"] + 0.5 * sensor_space["pole_angular_velocity"])}


class BalanceTeacher(Teacher):
    def __init__(self):
        self.steps = 0

    def filtered_observation_space(self):
        return list(CARTPOLE_SENSOR_NAMES) + ["pole_lean"]

    def compute_reward(self, obs, action, sim_reward):
        self.steps += 1
        return float(sim_reward)

    def compute_success_criteria(self, obs, action):
        return self.steps >= GOAL_STEPS


class EverySteppIsSuccessTeacher(Teacher):
    """Each episode is one successful step: every environment masters its
    scenario within one iteration."""

    def filtered_observation_space(self):
        return list(CARTPOLE_SENSOR_NAMES)

    def compute_success_criteria(self, obs, action):
        return True


class RightOnlyTeacher(Teacher):
    """Reads its observation by key in every verdict and forbids action 0."""

    def filtered_observation_space(self):
        return ["pole_angle", "cart_position"]

    def compute_action_mask(self, obs, action):
        return np.array([0, 1], dtype=np.int8)

    def transform_action(self, obs, action):
        assert obs["pole_angle"] is not None
        return action

    def compute_success_criteria(self, obs, action):
        return abs(obs["cart_position"]) > 2.0

    def compute_termination(self, obs, action):
        return abs(obs["pole_angle"]) > 0.2


@pytest.fixture(scope="module")
def host(ray_local):
    """The host's side: the simulator manager behind its proxy and the registry."""
    import torch

    threads = torch.get_num_threads()
    # One learner thread: torch's pool stalls on a loaded machine.
    torch.set_num_threads(1)
    old_handlers, old_hook = [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)], sys.excepthook
    mgr = Actor(SimManager, "trainer-tests-" + uuid.uuid4().hex[:6])
    EnvMgr("trainer-tests", mgr)
    yield mgr
    mgr.stop_all()
    for sig, handler in zip((signal.SIGINT, signal.SIGTERM), old_handlers):
        signal.signal(sig, handler)
    sys.excepthook = old_hook
    torch.set_num_threads(threads)


def runtime(checkpoints, workers, envs_per_worker):
    config = RuntimeConfig()
    config.runtime.workers = workers
    config.runtime.envs_per_worker = envs_per_worker
    config.runtime.model.checkpoint_path = str(checkpoints)
    config.env.name = "gym"
    config.env.init = "CartPole-v1"
    return config


@pytest.fixture(scope="module")
def trained(host, tmp_path_factory):
    """The CartPole skill trained through the whole bridge, with the mean
    episode reward of every iteration."""
    telemetry_historian.clear()
    skill = Skill("balance", BalanceTeacher, action_space=spaces.Discrete(2))
    trainer = SkillTrainer(skill, LEARNED, runtime(tmp_path_factory.mktemp("ckpt"), 2, 2), SENSORS,
                           [PoleLean("pole_lean")], [])
    trainer.train(12)
    trainer.algo.stop()
    means = [r["data"]["result"]["episode_reward_mean"] for r in telemetry_historian.find("agent")]
    return skill, means


def test_skill_learns_and_its_checkpoint_balances_the_pole(trained):
    skill, means = trained
    assert len(means) == 12 and means[0] < 60
    assert max(means) > 150, means
    assert os.path.isfile(os.path.join(skill.get_checkpoint_dir(), "rllib_checkpoint.json"))

    runner = BaseSkillProcessor(skill, SENSORS, [PoleLean("pole_lean")], [])
    env = gym.make("CartPole-v1")
    obs, _ = env.reset(seed=7)
    steps, done = 0, False
    while not done:
        obs, _, terminated, truncated, _ = env.step(runner.compute_single_action(obs))
        steps += 1
        done = terminated or truncated
    assert steps >= 150


def test_a_restored_skill_keeps_its_mask_and_its_teachers_view(host, tmp_path):
    """Trained with a mask that forbids action 0 and verdicts that read keys,
    then run from skill objects that carry no action space, alone and two
    selectors deep: action 0 never comes, and nothing ends the process."""
    from tarvelion_ray.env.chooser_exec import SelectorProcessor

    skill = Skill("right_only", RightOnlyTeacher, action_space=spaces.Discrete(2))
    trainer = SkillTrainer(skill, LEARNED, runtime(tmp_path, 1, 1), SENSORS, [], [])
    trainer.train(1)
    trainer.algo.stop()

    def host_skill():
        return Skill("right_only", RightOnlyTeacher, checkpoint_dir=skill.get_checkpoint_dir())

    class First(Controller):
        def filtered_observation_space(self):
            return ["pole_angle"]

        def compute_action(self, obs):
            return 0

    alone = BaseSkillProcessor(host_skill(), SENSORS, [], [])
    mid = ProgrammedSelectorSkill("mid", First, [host_skill(), ProgrammedSkill("idle", First)])
    top = ProgrammedSelectorSkill("top", First, [mid])
    deep = SelectorProcessor(top, top.get_children_skills(), SENSORS, [], [])
    env = gym.make("CartPole-v1")
    for runner in (alone, deep):
        taken = []
        for seed in range(3):
            obs, _ = env.reset(seed=seed)
            runner.reset()
            done = False
            while not done:
                taken.append(int(runner.compute_single_action(obs)))
                obs, _, terminated, truncated, _ = env.step(taken[-1])
                done = terminated or truncated
        assert len(taken) >= 20 and set(taken) == {1}


def evaluation_reward(printed):
    # Worker processes print to the same stream; the result is the one dict line.
    results = [line for line in printed.splitlines() if line.startswith("{'evaluation': ")]
    assert len(results) == 1
    return float(re.search(r"'episode_reward_mean': ([0-9.]+)", results[0]).group(1))


def test_demonstration_records_the_trained_policy(trained, tmp_path, capsys):
    skill, _ = trained
    settings = {"env": {"name": "gym", "init": "CartPole-v1"}}
    untrained = Skill("balance", BalanceTeacher, action_space=spaces.Discrete(2))
    SkillDemo(untrained, settings, SENSORS, [PoleLean("pole_lean")]).demo(str(tmp_path / "untrained"))
    untrained_reward = evaluation_reward(capsys.readouterr().out)

    SkillDemo(skill, settings, SENSORS, [PoleLean("pole_lean")]).demo(str(tmp_path / "trained"))
    printed = capsys.readouterr().out
    assert evaluation_reward(printed) > 150 > 3 * untrained_reward
    videos = glob.glob(str(tmp_path / "trained" / "*.mp4"))
    assert videos and max(frame_count(v) for v in videos) > 150


class LeanController(Controller):
    """A feeding skill: which way the pole leans."""

    def filtered_observation_space(self):
        return ["pole_angle"]

    def compute_action(self, obs):
        return 1 if obs["pole_angle"] > 0 else 0


def test_demonstration_of_a_fed_skill_takes_its_skill_groups(host, tmp_path, capsys):
    skill = Skill("balance_fed", BalanceTeacher, action_space=spaces.Discrete(2))
    groups = [SkillGroup(ProgrammedSkill("lean", LeanController, action_space=spaces.Discrete(2)), skill)]
    perceptors = [PoleLean("pole_lean")]
    trainer = SkillTrainer(skill, LEARNED, runtime(tmp_path / "ckpt", 1, 1), SENSORS, perceptors, groups)
    trainer.train(1)
    trainer.algo.stop()
    settings = {"env": {"name": "gym", "init": "CartPole-v1"}}

    with pytest.raises(ValueError, match=r"'balance_fed' was trained with 1 feeding skills .*skill_groups="):
        SkillDemo(skill, settings, SENSORS, perceptors).demo(str(tmp_path / "unfed"))
    assert "{'evaluation': " not in capsys.readouterr().out

    SkillDemo(skill, settings, SENSORS, perceptors, skill_groups=groups).demo(str(tmp_path / "fed"))
    evaluation_reward(capsys.readouterr().out)
    videos = glob.glob(str(tmp_path / "fed" / "*.mp4"))
    assert videos and max(frame_count(v) for v in videos) > 0


def test_curriculum_runs_every_scenario_everywhere(host, tmp_path):
    # Each scenario starts CartPole in its own narrow range of states.
    scenarios = [Scenario("s%d" % i, {"low": low, "high": low + 0.01}) for i, low in enumerate((-0.05, 0.0, 0.04))]
    skill = Skill("climb", EverySteppIsSuccessTeacher, scenarios=scenarios, action_space=spaces.Discrete(2))
    telemetry_historian.clear()
    trainer = SkillTrainer(skill, LEARNED, runtime(tmp_path, 1, 2), SENSORS, [], [])
    trainer.train(6)
    try:
        # One move per iteration, and the host's skill knows of each.
        assert [r["data"]["is_done"] for r in telemetry_historian.find("agent")] == [False, False, True]
        assert skill.get_current_scenario() == scenarios[2] and skill.done_training

        algo = trainer.algo
        tasks = [t for w in algo.workers.foreach_env(lambda env: env.get_task()) for t in w]
        assert tasks == [scenarios[2]] * 2

        def clear(worker):
            from tarvelion_core.singletons.telemetry_historian import telemetry_historian as h
            h.clear()

        def reset_states(worker):
            from tarvelion_core.singletons.telemetry_historian import telemetry_historian as h
            return [list(r["data"]["processed_obs"]["observation"][0]) for r in h.find("base-skill-env", "reset")]

        algo.evaluation_workers.foreach_worker(clear, local_worker=False)
        algo.evaluate()
        starts = [s for w in algo.evaluation_workers.foreach_worker(reset_states, local_worker=False) for s in w]
        assert len(starts) >= 10
        assert all(0.04 <= v <= 0.05 for state in starts for v in state), starts
    finally:
        trainer.algo.stop()


SECRETS_HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "secrets_host.py")


def test_a_trainings_telemetry_and_output_hold_no_secret(tmp_path):
    """The callbacks' records carry RLlib's result with the settings bundle
    in it; no record of any process, nor any output, shows env_init (a
    user's Mapping) or the historian settings."""
    secrets = ("init-secret-7f3", "moniker-secret-7f3", "topic-secret-7f3")
    # A Ray instance of the host's own, so that its workers inherit the
    # telemetry file and the historian settings; socket paths stay short.
    root = tempfile.mkdtemp(prefix="tvr-sec-", dir="/tmp")
    telemetry = os.path.join(root, "telemetry.jsonl")
    env = dict(os.environ, RAY_TMPDIR=root, TARVELION_TELEMETRY_FILE=telemetry, TARVELION_TELEMETRY_KEEP="0",
               TARVELION_HISTORIAN_MONIKER="mqtt://user:moniker-secret-7f3@broker",
               TARVELION_HISTORIAN_TOPIC="topic-secret-7f3")
    try:
        done = subprocess.run([sys.executable, SECRETS_HOST, str(tmp_path / "ckpt"), "1", "init-secret-7f3"],
                              env=env, capture_output=True, text=True, timeout=900)
        assert done.returncode == 0, done.stderr[-3000:]
        with open(telemetry) as f:
            lines = f.read().splitlines()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    assert [line[:300] for line in lines if any(s in line for s in secrets)] == []
    assert not any(s in done.stdout + done.stderr for s in secrets)
    records = [json.loads(line) for line in lines if '"category": "training_result"' in line]
    assert [r["category_sub"] for r in records] == ["training_result"]
    result = records[0]["data"]["result"]
    assert result["training_iteration"] == 1 and result["episodes_this_iter"] > 0
    assert result["config"]["env_config"]["tarvelion"]["id"] == "gym"
    for key in ("env_init", "historian_moniker", "historian_topic"):
        assert result["config"]["env_config"]["tarvelion"][key] == "<redacted>"
    # The environments' own records went to the same file.
    assert any('"category": "teacher"' in line for line in lines)
